! A Fortran caller passing the extra argument after a key or value that is not text
! in each way Fortran code passes it - by reference, left out (an absent optional
! argument arrives as null) and by value as 0 - with address variables of 4096 and
! 100000 characters: the letter of the address alone says where the hidden lengths
! are, and the extra argument is never read. Texts (no extra argument) with the same
! address variables too. Every write is read back.

! The extra argument as an optional integer passed by reference.
module af_layout_optional
  use, intrinsic :: iso_c_binding
  implicit none
  interface
    subroutine setval_o(rec, addr, val, x, laddr) bind(C, name="AFSETVAL")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end subroutine
    integer(c_int64_t) function findid_o(rec, addr, key, x, laddr) bind(C, name="AFARRAYFINDID")
      import :: c_int64_t, c_int32_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      integer(c_int32_t) :: key
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end function
    subroutine appendnoid_o(rec, addr, val, x, laddr) bind(C, name="AFARRAYAPPENDNOID")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end subroutine
    ! NUMID and RECID: an integer key or a record handle variable.
    subroutine appendnumid_o(rec, addr, key, val, x, laddr) bind(C, name="AFARRAYAPPENDNUMID")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine setvalueatnumid_o(rec, addr, key, val, x, laddr) bind(C, name="AFARRAYSETVALUEATNUMID")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine appendrecid_o(rec, addr, key, val, x, laddr) bind(C, name="AFARRAYAPPENDRECID")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine setvalueatrecid_o(rec, addr, key, val, x, laddr) bind(C, name="AFARRAYSETVALUEATRECID")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end subroutine
    ! CHID with a real value: the extra argument, then len(address), len(key).
    subroutine appendchid_o(rec, addr, key, val, x, laddr, lkey) bind(C, name="AFARRAYAPPENDCHID")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*)
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr, lkey
    end subroutine
    subroutine setvalueatchid_o(rec, addr, key, val, x, laddr, lkey) bind(C, name="AFARRAYSETVALUEATCHID")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*)
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr, lkey
    end subroutine
    ! The generic forms with a key that is not text: key, extra, value, extra, len(address).
    subroutine append_o(rec, addr, key, x1, val, x2, laddr) bind(C, name="AFARRAYAPPEND")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      integer(c_int64_t), optional :: x1, x2
      real(c_double) :: val
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine setvalueat_o(rec, addr, key, x1, val, x2, laddr) bind(C, name="AFARRAYSETVALUEAT")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      integer(c_int64_t), optional :: x1, x2
      real(c_double) :: val
      integer(c_size_t), value :: laddr
    end subroutine
    ! The generic append with a text key: exactly the CHID variant's arguments.
    subroutine appendtextkey_o(rec, addr, key, val, x, laddr, lkey) bind(C, name="AFARRAYAPPEND")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*)
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr, lkey
    end subroutine
  end interface
end module af_layout_optional

! The same functions with the extra argument passed by value.
module af_layout_value
  use, intrinsic :: iso_c_binding
  implicit none
  interface
    subroutine setval_v(rec, addr, val, x, laddr) bind(C, name="AFSETVAL")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end subroutine
    integer(c_int64_t) function findid_v(rec, addr, key, x, laddr) bind(C, name="AFARRAYFINDID")
      import :: c_int64_t, c_int32_t, c_char, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      integer(c_int32_t) :: key
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end function
    subroutine appendnoid_v(rec, addr, val, x, laddr) bind(C, name="AFARRAYAPPENDNOID")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine appendnumid_v(rec, addr, key, val, x, laddr) bind(C, name="AFARRAYAPPENDNUMID")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine setvalueatnumid_v(rec, addr, key, val, x, laddr) bind(C, name="AFARRAYSETVALUEATNUMID")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine appendrecid_v(rec, addr, key, val, x, laddr) bind(C, name="AFARRAYAPPENDRECID")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine setvalueatrecid_v(rec, addr, key, val, x, laddr) bind(C, name="AFARRAYSETVALUEATRECID")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine appendchid_v(rec, addr, key, val, x, laddr, lkey) bind(C, name="AFARRAYAPPENDCHID")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*)
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr, lkey
    end subroutine
    subroutine setvalueatchid_v(rec, addr, key, val, x, laddr, lkey) bind(C, name="AFARRAYSETVALUEATCHID")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*)
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr, lkey
    end subroutine
    subroutine append_v(rec, addr, key, x1, val, x2, laddr) bind(C, name="AFARRAYAPPEND")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      integer(c_intptr_t), value :: x1, x2
      real(c_double) :: val
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine setvalueat_v(rec, addr, key, x1, val, x2, laddr) bind(C, name="AFARRAYSETVALUEAT")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      integer(c_intptr_t), value :: x1, x2
      real(c_double) :: val
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine appendtextkey_v(rec, addr, key, val, x, laddr, lkey) bind(C, name="AFARRAYAPPEND")
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*)
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr, lkey
    end subroutine
  end interface
end module af_layout_value

program af_layout
  use, intrinsic :: iso_c_binding
  use af_check
  use af_layout_optional
  use af_layout_value
  implicit none

  ! Reads, record handling and the text layouts (no extra argument).
  interface
    integer(c_int32_t) function afinitialize() bind(C, name="AFINITIALIZE")
      import :: c_int32_t
    end function
    subroutine afuninitialize() bind(C, name="AFUNINITIALIZE")
    end subroutine
    integer(c_int64_t) function afgetmanager() bind(C, name="AFGETMANAGER")
      import :: c_int64_t
    end function
    subroutine afrelease(h) bind(C, name="AFRELEASE")
      import :: c_int64_t
      integer(c_int64_t) :: h
    end subroutine
    subroutine afdelete(rec) bind(C, name="AFDELETE")
      import :: c_int64_t
      integer(c_int64_t) :: rec
    end subroutine
    integer(c_int64_t) function afmgrcreatedatabase(mgr, name, lname) bind(C, name="AFMGRCREATEDATABASE")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: mgr
      character(kind=c_char) :: name(*)
      integer(c_size_t), value :: lname
    end function
    integer(c_int64_t) function aftopcreaterecord(top, guid, lguid) bind(C, name="AFTOPCREATERECORD")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: top
      character(kind=c_char) :: guid(*)
      integer(c_size_t), value :: lguid
    end function
    integer(c_int64_t) function afgetvalr(rec, addr, val, laddr) bind(C, name="AFGETVALR")
      import :: c_int64_t, c_char, c_size_t, c_double
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      real(c_double) :: val
      integer(c_size_t), value :: laddr
    end function
    integer(c_int64_t) function afgetvalc(rec, addr, val, laddr, lval) bind(C, name="AFGETVALC")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), val(*)
      integer(c_size_t), value :: laddr, lval
    end function
    integer(c_int64_t) function afarraylength(rec, addr, laddr) bind(C, name="AFARRAYLENGTH")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      integer(c_size_t), value :: laddr
    end function
    integer(c_int64_t) function afarrayvalueatlocationr(rec, addr, loc, val, laddr) &
        bind(C, name="AFARRAYVALUEATLOCATIONR")
      import :: c_int64_t, c_int32_t, c_char, c_size_t, c_double
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      integer(c_int32_t) :: loc
      real(c_double) :: val
      integer(c_size_t), value :: laddr
    end function
    integer(c_int64_t) function afarrayvalueatlocationc(rec, addr, loc, val, laddr, lval) &
        bind(C, name="AFARRAYVALUEATLOCATIONC")
      import :: c_int64_t, c_int32_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), val(*)
      integer(c_int32_t) :: loc
      integer(c_size_t), value :: laddr, lval
    end function
    integer(c_int64_t) function afarrayidatlocationc(rec, addr, loc, val, laddr, lval) &
        bind(C, name="AFARRAYIDATLOCATIONC")
      import :: c_int64_t, c_int32_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), val(*)
      integer(c_int32_t) :: loc
      integer(c_size_t), value :: laddr, lval
    end function
    ! Letter c: len(address), len(value).
    subroutine setvaltext(rec, addr, val, laddr, lval) bind(C, name="AFSETVAL")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), val(*)
      integer(c_size_t), value :: laddr, lval
    end subroutine
    integer(c_int64_t) function findidtext(rec, addr, key, laddr, lkey) bind(C, name="AFARRAYFINDID")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*)
      integer(c_size_t), value :: laddr, lkey
    end function
    ! A text key and a text value: len(address), len(key), len(value).
    subroutine appendtexts(rec, addr, key, val, laddr, lkey, lval) bind(C, name="AFARRAYAPPEND")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*), val(*)
      integer(c_size_t), value :: laddr, lkey, lval
    end subroutine
    subroutine setvalueatchidtexts(rec, addr, key, val, laddr, lkey, lval) bind(C, name="AFARRAYSETVALUEATCHID")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*), val(*)
      integer(c_size_t), value :: laddr, lkey, lval
    end subroutine
    ! An integer key and a text value: len(address), len(value).
    subroutine appendnumidtext(rec, addr, key, val, laddr, lval) bind(C, name="AFARRAYAPPENDNUMID")
      import :: c_int64_t, c_int32_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), val(*)
      integer(c_int32_t) :: key
      integer(c_size_t), value :: laddr, lval
    end subroutine
  end interface

  integer, parameter :: by_reference = 1, left_out = 2, by_value = 3
  character(len=*), parameter :: ways(3) = [character(len=12) :: 'by reference', 'left out', 'by value 0']
  integer, parameter :: lengths(2) = [4096, 100000]
  ! One attribute for each address: this stem and two digits.
  character(len=*), parameter :: g = '5b1c8f2e-0a7d-4e33-9c41-2f6e8d0b7a'
  character(len=*), parameter :: cls = '9D89EB47-491E-46D2-972E-6F78C9F34042'

  integer(c_int64_t) :: mgr, top, rec, n, extra
  integer(c_int32_t) :: hr, loc
  integer(c_int32_t), target :: ikey
  real(c_double) :: v, got
  character(len=:), allocatable :: ar, air, anr, afr, acr, ac, acc, aic
  character(len=10) :: txt
  character(len=16) :: key, val
  character(len=80) :: what
  integer :: i, way

  extra = 0
  hr = afinitialize()
  mgr = afgetmanager()
  top = afmgrcreatedatabase(mgr, 'flayout', 7_c_size_t)
  call afrelease(mgr)
  call check(top /= 0, 'a database')

  do i = 1, size(lengths)
    ! Address variables of this length, their contents followed by blanks.
    call padded(ar, 'r*' // g // '11', lengths(i))
    call padded(air, 'air*' // g // '12', lengths(i))
    call padded(anr, 'a r*' // g // '13', lengths(i))
    call padded(afr, 'afr*' // g // '14', lengths(i))
    call padded(acr, 'acr*' // g // '15', lengths(i))
    call padded(ac, 'c*' // g // '16', lengths(i))
    call padded(acc, 'acc*' // g // '17', lengths(i))
    call padded(aic, 'aic*' // g // '18', lengths(i))

    do way = 1, 3
      write (what, '(a, i0, 3a)') 'address of ', lengths(i), ', extra argument ', trim(ways(way)), ': '
      rec = aftopcreaterecord(top, cls, len(cls, c_size_t))
      v = 10 * way + i + 0.5d0

      ! AFSETVAL with a real value.
      call setval(rec, ar, v, way)
      got = 0
      n = afgetvalr(rec, ar, got, len(ar, c_size_t))
      call check(n == 1 .and. same(got, v), trim(what) // 'AFSETVAL writes the real')

      ! An integer key: append, find, set the value by the key.
      ikey = 3
      call appendnumid(rec, air, ikey, v, way)
      call check(afarraylength(rec, air, len(air, c_size_t)) == 1, trim(what) // 'AFARRAYAPPENDNUMID appends')
      call check(findid(rec, air, ikey, way) == 0, trim(what) // 'AFARRAYFINDID finds the integer key')
      call setvalueatnumid(rec, air, ikey, v + 1, way)
      call check(same(real_at(rec, air, 0), v + 1), trim(what) // 'AFARRAYSETVALUEATNUMID sets the value')
      ! The generic forms with an integer key: two extra arguments.
      ikey = 4
      call append(rec, air, ikey, v + 2, way)
      call check(afarraylength(rec, air, len(air, c_size_t)) == 2, trim(what) // 'AFARRAYAPPEND appends')
      call setvalueat(rec, air, ikey, v + 3, way)
      call check(same(real_at(rec, air, 1), v + 3), trim(what) // 'AFARRAYSETVALUEAT sets the value')

      ! Without an ID.
      call appendnoid(rec, anr, v, way)
      call check(same(real_at(rec, anr, 0), v), trim(what) // 'AFARRAYAPPENDNOID appends')

      ! A record key (the record itself).
      call appendrecid(rec, afr, rec, v, way)
      call check(same(real_at(rec, afr, 0), v), trim(what) // 'AFARRAYAPPENDRECID appends')
      call setvalueatrecid(rec, afr, rec, v + 1, way)
      call check(same(real_at(rec, afr, 0), v + 1), trim(what) // 'AFARRAYSETVALUEATRECID sets the value')

      ! A text key with a real value: CHID and the generic append.
      key = 'k1'
      call appendchid(rec, acr, key, v, way)
      txt = ' '
      loc = 0
      n = afarrayidatlocationc(rec, acr, loc, txt, len(acr, c_size_t), len(txt, c_size_t))
      call check(n == 2 .and. txt == 'k1', trim(what) // 'AFARRAYAPPENDCHID appends with the key')
      call check(same(real_at(rec, acr, 0), v), trim(what) // 'AFARRAYAPPENDCHID appends the value')
      call setvalueatchid(rec, acr, key, v + 1, way)
      call check(same(real_at(rec, acr, 0), v + 1), trim(what) // 'AFARRAYSETVALUEATCHID sets the value')
      key = 'k2'
      call appendtextkey(rec, acr, key, v + 2, way)
      call check(same(real_at(rec, acr, 1), v + 2), trim(what) // 'AFARRAYAPPEND with a text key appends')

      call afdelete(rec)
      call afrelease(rec)
    end do

    ! Texts: the address's length comes first, no extra argument.
    write (what, '(a, i0, a)') 'address of ', lengths(i), ', texts: '
    rec = aftopcreaterecord(top, cls, len(cls, c_size_t))
    val = 'walk'
    call setvaltext(rec, ac, val, len(ac, c_size_t), len(val, c_size_t))
    txt = ' '
    n = afgetvalc(rec, ac, txt, len(ac, c_size_t), len(txt, c_size_t))
    call check(n == 4 .and. txt == 'walk', trim(what) // 'AFSETVAL writes the text')
    key = 'B1'
    val = 'first'
    call appendtexts(rec, acc, key, val, len(acc, c_size_t), len(key, c_size_t), len(val, c_size_t))
    n = findidtext(rec, acc, key, len(acc, c_size_t), len(key, c_size_t))
    call check(n == 0, trim(what) // 'AFARRAYAPPEND and AFARRAYFINDID with a text key')
    val = 'changed'
    call setvalueatchidtexts(rec, acc, key, val, len(acc, c_size_t), len(key, c_size_t), len(val, c_size_t))
    call check(text_at(rec, acc, 0) == 'changed', trim(what) // 'AFARRAYSETVALUEATCHID sets the text')
    ikey = 5
    val = 'numbered'
    call appendnumidtext(rec, aic, ikey, val, len(aic, c_size_t), len(val, c_size_t))
    call check(text_at(rec, aic, 0) == 'numbered', trim(what) // 'AFARRAYAPPENDNUMID appends the text')
    call afdelete(rec)
    call afrelease(rec)
  end do

  deallocate (ar, air, anr, afr, acr, ac, acc, aic)
  call afrelease(top)
  call afuninitialize()
  call finish('all Fortran layout checks passed')

contains

  ! An address variable of the given length: the text followed by blanks.
  subroutine padded(a, text, length)
    character(len=:), allocatable, intent(out) :: a
    character(len=*), intent(in) :: text
    integer, intent(in) :: length
    allocate (character(len=length) :: a)
    a(:) = text
  end subroutine

  ! The real at a location (a value no write stores when the read fails).
  real(c_double) function real_at(rec, addr, at)
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    integer, intent(in) :: at
    integer(c_int32_t) :: location
    location = at
    real_at = -1
    if (afarrayvalueatlocationr(rec, addr, location, real_at, len(addr, c_size_t)) /= 1) real_at = -1
  end function

  character(len=10) function text_at(rec, addr, at)
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    integer, intent(in) :: at
    integer(c_int32_t) :: location
    integer(c_int64_t) :: count
    location = at
    text_at = ' '
    count = afarrayvalueatlocationc(rec, addr, location, text_at, len(addr, c_size_t), len(text_at, c_size_t))
  end function

  ! Each write below passes the extra argument in the given way.
  subroutine setval(rec, addr, value, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference); call setval_o(rec, addr, value, extra, len(addr, c_size_t))
    case (left_out); call setval_o(rec, addr, value, laddr=len(addr, c_size_t))
    case (by_value); call setval_v(rec, addr, value, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  integer(c_int64_t) function findid(rec, addr, key, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    integer(c_int32_t) :: key
    integer, intent(in) :: way
    select case (way)
    case (by_reference); findid = findid_o(rec, addr, key, extra, len(addr, c_size_t))
    case (left_out); findid = findid_o(rec, addr, key, laddr=len(addr, c_size_t))
    case default; findid = findid_v(rec, addr, key, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end function

  subroutine appendnoid(rec, addr, value, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference); call appendnoid_o(rec, addr, value, extra, len(addr, c_size_t))
    case (left_out); call appendnoid_o(rec, addr, value, laddr=len(addr, c_size_t))
    case (by_value); call appendnoid_v(rec, addr, value, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  subroutine appendnumid(rec, addr, key, value, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    integer(c_int32_t) :: key
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference); call appendnumid_o(rec, addr, key, value, extra, len(addr, c_size_t))
    case (left_out); call appendnumid_o(rec, addr, key, value, laddr=len(addr, c_size_t))
    case (by_value); call appendnumid_v(rec, addr, key, value, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  subroutine setvalueatnumid(rec, addr, key, value, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    integer(c_int32_t) :: key
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference); call setvalueatnumid_o(rec, addr, key, value, extra, len(addr, c_size_t))
    case (left_out); call setvalueatnumid_o(rec, addr, key, value, laddr=len(addr, c_size_t))
    case (by_value); call setvalueatnumid_v(rec, addr, key, value, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  subroutine appendrecid(rec, addr, key, value, way)
    integer(c_int64_t) :: rec, key
    character(len=*) :: addr
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference); call appendrecid_o(rec, addr, key, value, extra, len(addr, c_size_t))
    case (left_out); call appendrecid_o(rec, addr, key, value, laddr=len(addr, c_size_t))
    case (by_value); call appendrecid_v(rec, addr, key, value, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  subroutine setvalueatrecid(rec, addr, key, value, way)
    integer(c_int64_t) :: rec, key
    character(len=*) :: addr
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference); call setvalueatrecid_o(rec, addr, key, value, extra, len(addr, c_size_t))
    case (left_out); call setvalueatrecid_o(rec, addr, key, value, laddr=len(addr, c_size_t))
    case (by_value); call setvalueatrecid_v(rec, addr, key, value, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  subroutine appendchid(rec, addr, key, value, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr, key
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference); call appendchid_o(rec, addr, key, value, extra, len(addr, c_size_t), len(key, c_size_t))
    case (left_out); call appendchid_o(rec, addr, key, value, laddr=len(addr, c_size_t), lkey=len(key, c_size_t))
    case (by_value)
      call appendchid_v(rec, addr, key, value, 0_c_intptr_t, len(addr, c_size_t), len(key, c_size_t))
    end select
  end subroutine

  subroutine setvalueatchid(rec, addr, key, value, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr, key
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference)
      call setvalueatchid_o(rec, addr, key, value, extra, len(addr, c_size_t), len(key, c_size_t))
    case (left_out)
      call setvalueatchid_o(rec, addr, key, value, laddr=len(addr, c_size_t), lkey=len(key, c_size_t))
    case (by_value)
      call setvalueatchid_v(rec, addr, key, value, 0_c_intptr_t, len(addr, c_size_t), len(key, c_size_t))
    end select
  end subroutine

  subroutine append(rec, addr, key, value, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    integer(c_int32_t) :: key
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference); call append_o(rec, addr, key, extra, value, extra, len(addr, c_size_t))
    case (left_out); call append_o(rec, addr, key, val=value, laddr=len(addr, c_size_t))
    case (by_value); call append_v(rec, addr, key, 0_c_intptr_t, value, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  subroutine setvalueat(rec, addr, key, value, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    integer(c_int32_t) :: key
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference); call setvalueat_o(rec, addr, key, extra, value, extra, len(addr, c_size_t))
    case (left_out); call setvalueat_o(rec, addr, key, val=value, laddr=len(addr, c_size_t))
    case (by_value); call setvalueat_v(rec, addr, key, 0_c_intptr_t, value, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  subroutine appendtextkey(rec, addr, key, value, way)
    integer(c_int64_t) :: rec
    character(len=*) :: addr, key
    real(c_double) :: value
    integer, intent(in) :: way
    select case (way)
    case (by_reference)
      call appendtextkey_o(rec, addr, key, value, extra, len(addr, c_size_t), len(key, c_size_t))
    case (left_out)
      call appendtextkey_o(rec, addr, key, value, laddr=len(addr, c_size_t), lkey=len(key, c_size_t))
    case (by_value)
      call appendtextkey_v(rec, addr, key, value, 0_c_intptr_t, len(addr, c_size_t), len(key, c_size_t))
    end select
  end subroutine

end program af_layout
