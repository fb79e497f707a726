! A Fortran caller passing the extra argument after a key or value that is not text
! in each way Fortran code passes it - by reference, left out (an absent optional
! argument arrives as null) and by value as 0 - with address variables of 60, 4096
! and 100000 characters: the letter of the address alone says where the hidden lengths
! are, and the extra argument is never read. Texts (no extra argument) with the same
! address variables too. Every write is read back. Addresses too short for their
! letters are refused without a read past their end.

! The shapes of the calls that take the extra argument, each in two forms: the
! extra argument as an optional integer passed by reference (_o), and passed by
! value (_v). Each function is declared once (_x); a call in either form goes
! through its address.
module af_layout_shapes
  use, intrinsic :: iso_c_binding
  implicit none
  abstract interface
    ! AFSETVAL, AFARRAYAPPENDNOID: value, extra, len(address).
    subroutine value_o(rec, addr, val, x, laddr) bind(C)
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine value_v(rec, addr, val, x, laddr) bind(C)
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end subroutine
    ! AFARRAYFINDID with an integer key: key, extra, len(address).
    integer(c_int64_t) function find_o(rec, addr, key, x, laddr) bind(C)
      import :: c_int64_t, c_int32_t, c_char, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      integer(c_int32_t) :: key
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end function
    integer(c_int64_t) function find_v(rec, addr, key, x, laddr) bind(C)
      import :: c_int64_t, c_int32_t, c_char, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      integer(c_int32_t) :: key
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end function
    ! NUMID and RECID: an integer key or a record handle variable, value, extra,
    ! len(address).
    subroutine keyed_o(rec, addr, key, val, x, laddr) bind(C)
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine keyed_v(rec, addr, key, val, x, laddr) bind(C)
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr
    end subroutine
    ! CHID, and the generic forms with a text key: key, value, extra, len(address),
    ! len(key).
    subroutine textkey_o(rec, addr, key, val, x, laddr, lkey) bind(C)
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*)
      real(c_double) :: val
      integer(c_int64_t), optional :: x
      integer(c_size_t), value :: laddr, lkey
    end subroutine
    subroutine textkey_v(rec, addr, key, val, x, laddr, lkey) bind(C)
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*), key(*)
      real(c_double) :: val
      integer(c_intptr_t), value :: x
      integer(c_size_t), value :: laddr, lkey
    end subroutine
    ! The generic forms with a key that is not text: key, extra, value, extra,
    ! len(address).
    subroutine generic_o(rec, addr, key, x1, val, x2, laddr) bind(C)
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      integer(c_int64_t), optional :: x1, x2
      real(c_double) :: val
      integer(c_size_t), value :: laddr
    end subroutine
    subroutine generic_v(rec, addr, key, x1, val, x2, laddr) bind(C)
      import :: c_int64_t, c_char, c_double, c_size_t, c_intptr_t
      integer(c_int64_t) :: rec
      character(kind=c_char) :: addr(*)
      type(*) :: key
      integer(c_intptr_t), value :: x1, x2
      real(c_double) :: val
      integer(c_size_t), value :: laddr
    end subroutine
  end interface

  procedure(value_o), bind(C, name="AFSETVAL") :: afsetval_x
  procedure(value_o), bind(C, name="AFARRAYAPPENDNOID") :: afarrayappendnoid_x
  procedure(find_o), bind(C, name="AFARRAYFINDID") :: afarrayfindid_x
  procedure(keyed_o), bind(C, name="AFARRAYAPPENDNUMID") :: afarrayappendnumid_x
  procedure(keyed_o), bind(C, name="AFARRAYSETVALUEATNUMID") :: afarraysetvalueatnumid_x
  procedure(keyed_o), bind(C, name="AFARRAYAPPENDRECID") :: afarrayappendrecid_x
  procedure(keyed_o), bind(C, name="AFARRAYSETVALUEATRECID") :: afarraysetvalueatrecid_x
  procedure(textkey_o), bind(C, name="AFARRAYAPPENDCHID") :: afarrayappendchid_x
  procedure(textkey_o), bind(C, name="AFARRAYSETVALUEATCHID") :: afarraysetvalueatchid_x
  ! With a text key the generic forms take the textkey shape.
  procedure(generic_o), bind(C, name="AFARRAYAPPEND") :: afarrayappend_x
  procedure(generic_o), bind(C, name="AFARRAYSETVALUEAT") :: afarraysetvalueat_x
end module af_layout_shapes

program af_layout
  use, intrinsic :: iso_c_binding
  use af_check
  use af_layout_shapes
  implicit none

  include 'api/fortran/acp_fortran.inc'

  integer, parameter :: by_reference = 1, left_out = 2, by_value = 3
  character(len=*), parameter :: ways(3) = [character(len=12) :: 'by reference', 'left out', 'by value 0']
  ! An ordinary address variable, then the lengths that once made the calls do nothing.
  integer, parameter :: lengths(3) = [60, 4096, 100000]
  ! One attribute for each address: this stem and two digits.
  character(len=*), parameter :: g = '5b1c8f2e-0a7d-4e33-9c41-2f6e8d0b7a'
  character(len=*), parameter :: cls = '9D89EB47-491E-46D2-972E-6F78C9F34042'

  integer(c_int64_t) :: mgr, top, rec, n, extra
  integer(c_int32_t) :: hr, loc, ikey
  real(c_double) :: v, got
  character(len=:), allocatable :: ar, air, anr, afr, acr, ac, acc, aic, short
  character(len=10) :: txt
  character(len=16), target :: key, val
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
      call value(c_funloc(afsetval_x), rec, ar, v, way)
      got = 0
      n = afgetvalr(rec, ar, got, len(ar, c_size_t))
      call check(n == 1 .and. same(got, v), trim(what) // 'AFSETVAL writes the real')

      ! An integer key: append, find, set the value by the key.
      ikey = 3
      call keyed(c_funloc(afarrayappendnumid_x), rec, air, ikey, v, way)
      call check(afarraylength(rec, air, len(air, c_size_t)) == 1, trim(what) // 'AFARRAYAPPENDNUMID appends')
      n = find(c_funloc(afarrayfindid_x), rec, air, ikey, way)
      call check(n == 0, trim(what) // 'AFARRAYFINDID finds the integer key')
      call keyed(c_funloc(afarraysetvalueatnumid_x), rec, air, ikey, v + 1, way)
      call check(same(real_at(rec, air, 0), v + 1), trim(what) // 'AFARRAYSETVALUEATNUMID sets the value')
      ! The generic forms with an integer key: two extra arguments.
      ikey = 4
      call generic(c_funloc(afarrayappend_x), rec, air, ikey, v + 2, way)
      call check(afarraylength(rec, air, len(air, c_size_t)) == 2, trim(what) // 'AFARRAYAPPEND appends')
      call generic(c_funloc(afarraysetvalueat_x), rec, air, ikey, v + 3, way)
      call check(same(real_at(rec, air, 1), v + 3), trim(what) // 'AFARRAYSETVALUEAT sets the value')

      ! Without an ID.
      call value(c_funloc(afarrayappendnoid_x), rec, anr, v, way)
      call check(same(real_at(rec, anr, 0), v), trim(what) // 'AFARRAYAPPENDNOID appends')

      ! A record key (the record itself).
      call keyed(c_funloc(afarrayappendrecid_x), rec, afr, rec, v, way)
      call check(same(real_at(rec, afr, 0), v), trim(what) // 'AFARRAYAPPENDRECID appends')
      call keyed(c_funloc(afarraysetvalueatrecid_x), rec, afr, rec, v + 1, way)
      call check(same(real_at(rec, afr, 0), v + 1), trim(what) // 'AFARRAYSETVALUEATRECID sets the value')

      ! A text key with a real value: CHID and the generic append.
      key = 'k1'
      call textkey(c_funloc(afarrayappendchid_x), rec, acr, key, v, way)
      txt = ' '
      loc = 0
      n = afarrayidatlocationc(rec, acr, loc, txt, len(acr, c_size_t), len(txt, c_size_t))
      call check(n == 2 .and. txt == 'k1', trim(what) // 'AFARRAYAPPENDCHID appends with the key')
      call check(same(real_at(rec, acr, 0), v), trim(what) // 'AFARRAYAPPENDCHID appends the value')
      call textkey(c_funloc(afarraysetvalueatchid_x), rec, acr, key, v + 1, way)
      call check(same(real_at(rec, acr, 0), v + 1), trim(what) // 'AFARRAYSETVALUEATCHID sets the value')
      key = 'k2'
      call textkey(c_funloc(afarrayappend_x), rec, acr, key, v + 2, way)
      call check(same(real_at(rec, acr, 1), v + 2), trim(what) // 'AFARRAYAPPEND with a text key appends')

      call check(afdelete(rec) == 1, trim(what) // 'AFDELETE deletes the record')
      call afrelease(rec)
    end do

    ! Texts: the address's length comes first, no extra argument.
    write (what, '(a, i0, a)') 'address of ', lengths(i), ', texts: '
    rec = aftopcreaterecord(top, cls, len(cls, c_size_t))
    val = 'walk'
    call afsetval(rec, ac, val, len(ac, c_intptr_t), len(val, c_intptr_t))
    txt = ' '
    n = afgetvalc(rec, ac, txt, len(ac, c_size_t), len(txt, c_size_t))
    call check(n == 4 .and. txt == 'walk', trim(what) // 'AFSETVAL writes the text')
    key = 'B1'
    val = 'first'
    call afarrayappend(rec, acc, key, addr_of_c(val), len(acc, c_intptr_t), len(key, c_intptr_t), &
                       len(val, c_intptr_t))
    n = afarrayfindid(rec, acc, key, len(acc, c_intptr_t), len(key, c_intptr_t))
    call check(n == 0, trim(what) // 'AFARRAYAPPEND and AFARRAYFINDID with a text key')
    val = 'changed'
    call afarraysetvalueat(rec, acc, key, addr_of_c(val), len(acc, c_intptr_t), len(key, c_intptr_t), &
                           len(val, c_intptr_t))
    call check(text_at(rec, acc, 0) == 'changed', trim(what) // 'AFARRAYSETVALUEAT sets the text')
    ikey = 5
    val = 'numbered'
    call afarrayappendnumid(rec, aic, ikey, val, len(aic, c_intptr_t), len(val, c_intptr_t))
    call check(text_at(rec, aic, 0) == 'numbered', trim(what) // 'AFARRAYAPPENDNUMID appends the text')
    call check(afdelete(rec) == 1, trim(what) // 'AFDELETE deletes the record')
    call afrelease(rec)
  end do

  ! Addresses that end before their letters, each allocated at exactly its length,
  ! with the extra argument left out or 0: the lengths alone show them malformed, and
  ! nothing past their end is read (an address sanitizer would catch it).
  rec = aftopcreaterecord(top, cls, len(cls, c_size_t))
  do way = left_out, by_value
    do i = 1, 2
      call padded(short, air(1:i), i)
      write (what, '(a, i0, 3a)') 'address of ', i, ', extra argument ', trim(ways(way)), ': '
      ikey = 3
      n = find(c_funloc(afarrayfindid_x), rec, short, ikey, way)
      call check(n == -1, trim(what) // 'AFARRAYFINDID finds nothing')
      call keyed(c_funloc(afarrayappendnumid_x), rec, short, ikey, v, way)
      call value(c_funloc(afarrayappendnoid_x), rec, short, v, way)
    end do
  end do
  call check(afdelete(rec) == 1, 'AFDELETE deletes the record')
  call check(afdelete(rec) == 0, 'AFDELETE of a deleted record deletes nothing')
  call afrelease(rec)

  deallocate (ar, air, anr, afr, acr, ac, acc, aic, short)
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

  ! Calls of each shape, the extra argument passed in the given way.
  subroutine value(f, rec, addr, val, way)
    type(c_funptr), value :: f
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    real(c_double) :: val
    integer, intent(in) :: way
    procedure(value_o), pointer :: o
    procedure(value_v), pointer :: v
    call c_f_procpointer(f, o)
    call c_f_procpointer(f, v)
    select case (way)
    case (by_reference); call o(rec, addr, val, extra, len(addr, c_size_t))
    case (left_out); call o(rec, addr, val, laddr=len(addr, c_size_t))
    case (by_value); call v(rec, addr, val, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  integer(c_int64_t) function find(f, rec, addr, key, way)
    type(c_funptr), value :: f
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    integer(c_int32_t) :: key
    integer, intent(in) :: way
    procedure(find_o), pointer :: o
    procedure(find_v), pointer :: v
    call c_f_procpointer(f, o)
    call c_f_procpointer(f, v)
    select case (way)
    case (by_reference); find = o(rec, addr, key, extra, len(addr, c_size_t))
    case (left_out); find = o(rec, addr, key, laddr=len(addr, c_size_t))
    case default; find = v(rec, addr, key, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end function

  subroutine keyed(f, rec, addr, key, val, way)
    type(c_funptr), value :: f
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    type(*) :: key
    real(c_double) :: val
    integer, intent(in) :: way
    procedure(keyed_o), pointer :: o
    procedure(keyed_v), pointer :: v
    call c_f_procpointer(f, o)
    call c_f_procpointer(f, v)
    select case (way)
    case (by_reference); call o(rec, addr, key, val, extra, len(addr, c_size_t))
    case (left_out); call o(rec, addr, key, val, laddr=len(addr, c_size_t))
    case (by_value); call v(rec, addr, key, val, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

  subroutine textkey(f, rec, addr, key, val, way)
    type(c_funptr), value :: f
    integer(c_int64_t) :: rec
    character(len=*) :: addr, key
    real(c_double) :: val
    integer, intent(in) :: way
    procedure(textkey_o), pointer :: o
    procedure(textkey_v), pointer :: v
    call c_f_procpointer(f, o)
    call c_f_procpointer(f, v)
    select case (way)
    case (by_reference); call o(rec, addr, key, val, extra, len(addr, c_size_t), len(key, c_size_t))
    case (left_out); call o(rec, addr, key, val, laddr=len(addr, c_size_t), lkey=len(key, c_size_t))
    case (by_value); call v(rec, addr, key, val, 0_c_intptr_t, len(addr, c_size_t), len(key, c_size_t))
    end select
  end subroutine

  subroutine generic(f, rec, addr, key, val, way)
    type(c_funptr), value :: f
    integer(c_int64_t) :: rec
    character(len=*) :: addr
    type(*) :: key
    real(c_double) :: val
    integer, intent(in) :: way
    procedure(generic_o), pointer :: o
    procedure(generic_v), pointer :: v
    call c_f_procpointer(f, o)
    call c_f_procpointer(f, v)
    select case (way)
    case (by_reference); call o(rec, addr, key, extra, val, extra, len(addr, c_size_t))
    case (left_out); call o(rec, addr, key, val=val, laddr=len(addr, c_size_t))
    case (by_value); call v(rec, addr, key, 0_c_intptr_t, val, 0_c_intptr_t, len(addr, c_size_t))
    end select
  end subroutine

end program af_layout
