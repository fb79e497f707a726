! Drives the flowsheet hierarchy through its upper-case Fortran-callable forms, the
! way the engine's Fortran code does: every argument by reference, fixed-length
! blank-padded character fields, their lengths passed after all explicit arguments.
module hier_api
  use iso_c_binding
  implicit none
  interface
    subroutine dms_alloci(nwords, handle, idx) bind(C, name="DMS_ALLOCI")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: nwords
      integer(c_int64_t), intent(out) :: handle, idx
    end subroutine
    integer(c_int) function vxs_check(msg, n) bind(C, name="vxs_check")
      import :: c_int, c_char, c_size_t
      character(kind=c_char), intent(out) :: msg(*)
      integer(c_size_t), value :: n
    end function
    integer(c_int64_t) function kxhier_gettopcntr_f() bind(C, name="KXHIER_GETTOPCNTR_F")
      import :: c_int64_t
    end function
    integer(c_int64_t) function kxhier_addhier_f(parent, name, owner, cntr, name_len) &
        bind(C, name="KXHIER_ADDHIER_F")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: parent, owner
      character(kind=c_char), intent(in) :: name(*)
      integer(c_int64_t), intent(out) :: cntr
      integer(c_size_t), value :: name_len
    end function
    integer(c_int64_t) function kxhier_addblk_f(cntr, name, itype, blkhdr, name_len) &
        bind(C, name="KXHIER_ADDBLK_F")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: cntr, itype, blkhdr
      character(kind=c_char), intent(in) :: name(*)
      integer(c_size_t), value :: name_len
    end function
    integer(c_int64_t) function kxhier_finditem_f(cntr, path, itype, found, path_len) &
        bind(C, name="KXHIER_FINDITEM_F")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: cntr, itype
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int64_t), intent(out) :: found
      integer(c_size_t), value :: path_len
    end function
    integer(c_int64_t) function kxhier_getname_f(base, blkhdr, name, name_len) &
        bind(C, name="KXHIER_GETNAME_F")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: base, blkhdr
      character(kind=c_char), intent(inout) :: name(*)
      integer(c_size_t), value :: name_len
    end function
    integer(c_int64_t) function kxhier_getcntrname_f(cntr, name, name_len) &
        bind(C, name="KXHIER_GETCNTRNAME_F")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: cntr
      character(kind=c_char), intent(inout) :: name(*)
      integer(c_size_t), value :: name_len
    end function
    integer(c_int64_t) function kxhier_renitem_f(cntr, old, itype, new, old_len, new_len) &
        bind(C, name="KXHIER_RENITEM_F")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: cntr, itype
      character(kind=c_char), intent(in) :: old(*), new(*)
      integer(c_size_t), value :: old_len, new_len
    end function
    integer(c_int64_t) function kxhier_removeitem_f(cntr, name, itype, name_len) &
        bind(C, name="KXHIER_REMOVEITEM_F")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: cntr, itype
      character(kind=c_char), intent(in) :: name(*)
      integer(c_size_t), value :: name_len
    end function
    integer(c_int64_t) function kxhier_count_f(cntr, itype, immediate) bind(C, name="KXHIER_COUNT_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr, itype, immediate
    end function
    integer(c_int64_t) function kxhier_begnext_f(cntr, itype, iter) bind(C, name="KXHIER_BEGNEXT_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr, itype
      integer(c_int64_t), intent(inout) :: iter
    end function
    integer(c_int64_t) function kxhier_nextitem_f(cntr, out, itype, iter) bind(C, name="KXHIER_NEXTITEM_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
      integer(c_int64_t), intent(out) :: out, itype
      integer(c_int64_t), intent(inout) :: iter
    end function
    integer(c_int64_t) function kxhier_endnext_f(cntr, iter) bind(C, name="KXHIER_ENDNEXT_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
      integer(c_int64_t), intent(inout) :: iter
    end function
    integer(c_int64_t) function kxhier_begrecnext_f(cntr, itype, post, withc, iter) &
        bind(C, name="KXHIER_BEGRECNEXT_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr, itype, post, withc
      integer(c_int64_t), intent(inout) :: iter
    end function
    integer(c_int64_t) function kxhier_recnextitem_f(cntr, parent, out, itype, depth, iter) &
        bind(C, name="KXHIER_RECNEXTITEM_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
      integer(c_int64_t), intent(out) :: parent, out, itype, depth
      integer(c_int64_t), intent(inout) :: iter
    end function
    integer(c_int64_t) function kxhier_endrecnext_f(cntr, iter) bind(C, name="KXHIER_ENDRECNEXT_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
      integer(c_int64_t), intent(inout) :: iter
    end function
    integer(c_int64_t) function kxblkhdr_getcntr_f(blkhdr) bind(C, name="KXBLKHDR_GETCNTR_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: blkhdr
    end function
    integer(c_int64_t) function kxblkhdr_getname_f(blkhdr, name, name_len) bind(C, name="KXBLKHDR_GETNAME_F")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: blkhdr
      character(kind=c_char), intent(inout) :: name(*)
      integer(c_size_t), value :: name_len
    end function
    integer(c_int64_t) function kxhier_cntrsetmode_f(cntr, val) bind(C, name="KXHIER_CNTRSETMODE_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr, val
    end function
    integer(c_int64_t) function kxhier_cntrgetmode_f(cntr) bind(C, name="KXHIER_CNTRGETMODE_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
    end function
    integer(c_int64_t) function kxhier_cntrsetstrsumrpt_f(cntr, val) bind(C, name="KXHIER_CNTRSETSTRSUMRPT_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr, val
    end function
    integer(c_int64_t) function kxhier_cntrgetstrsumrpt_f(cntr) bind(C, name="KXHIER_CNTRGETSTRSUMRPT_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
    end function
    integer(c_int64_t) function kxhierstk_push_f(cntr) bind(C, name="KXHIERSTK_PUSH_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
    end function
    integer(c_int64_t) function kxhierstk_pop_f() bind(C, name="KXHIERSTK_POP_F")
      import :: c_int64_t
    end function
    integer(c_int64_t) function kxhierstk_isempty_f() bind(C, name="KXHIERSTK_ISEMPTY_F")
      import :: c_int64_t
    end function
    integer(c_int64_t) function kxhier_eostream_begnext_f(cntr, iter) bind(C, name="KXHIER_EOSTREAM_BEGNEXT_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
      integer(c_int64_t), intent(inout) :: iter
    end function
    integer(c_int64_t) function kxhier_eostream_nextitem_f(cntr, stream, owner, iter) &
        bind(C, name="KXHIER_EOSTREAM_NEXTITEM_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
      integer(c_int64_t), intent(out) :: stream, owner
      integer(c_int64_t), intent(inout) :: iter
    end function
    integer(c_int64_t) function kxhier_eostream_endnext_f(cntr, iter) bind(C, name="KXHIER_EOSTREAM_ENDNEXT_F")
      import :: c_int64_t
      integer(c_int64_t), intent(in) :: cntr
      integer(c_int64_t), intent(inout) :: iter
    end function
  end interface

  integer :: failures = 0

contains

  subroutine check(ok, what)
    logical, intent(in) :: ok
    character(len=*), intent(in) :: what
    if (.not. ok) then
      print '(a,a)', 'FAILED: ', what
      failures = failures + 1
    end if
  end subroutine

  integer(c_int64_t) function new_header()
    integer(c_int64_t) :: idx
    call dms_alloci(8_c_int64_t, new_header, idx)
  end function

  integer(c_size_t) function ln(s)
    character(len=*), intent(in) :: s
    ln = int(len(s), c_size_t)
  end function

end module hier_api

program hier_driver
  use hier_api
  implicit none
  integer(c_int64_t) :: top, sub, hb1, hs1, rc, found, iter, item, itype, parent, depth, n, owner
  integer(c_int64_t), parameter :: zero = 0, one = 1, block = 1, stream = 15, cntrtype = -1
  character(len=8) :: nm8
  character(len=12) :: path
  character(len=20) :: long
  character(len=8) :: buf
  character(len=5) :: short5
  character(len=128) :: msg

  top = kxhier_gettopcntr_f()
  call check(top /= 0, 'top container')
  call check(kxhier_gettopcntr_f() == top, 'top container made once')

  rc = kxhier_addhier_f(top, 'SUB', zero, sub, 3_c_size_t)
  call check(rc == 0 .and. sub /= 0, 'add container SUB named by a constant')

  hb1 = new_header()
  nm8 = 'B1'
  rc = kxhier_addblk_f(sub, nm8, block, hb1, ln(nm8))
  call check(rc == 0, 'add block B1')
  call check(nm8 == 'B1', 'B1 comes back as the same 8 characters')
  hs1 = new_header()
  rc = kxhier_addblk_f(top, 'S1      ', stream, hs1, 8_c_size_t)
  call check(rc == 0, 'add stream S1 named by a constant')

  path = 'SUB.B1'
  found = -5
  rc = kxhier_finditem_f(top, path, block, found, ln(path))
  call check(rc == hb1 .and. found == block, 'find SUB.B1 by dotted path')
  path = 'B1'
  rc = kxhier_finditem_f(top, path, zero, found, ln(path))
  call check(rc == hb1, 'find B1 below a sub-plant')
  path = 'SUB'
  rc = kxhier_finditem_f(top, path, zero, found, ln(path))
  call check(rc == sub .and. found == cntrtype, 'find SUB as a container')
  path = 'NOPE'
  rc = kxhier_finditem_f(top, path, zero, found, ln(path))
  call check(rc == 0 .and. found == 0, 'a missing name is not found')
  rc = kxhier_finditem_f(top, 'SUB.B1', block, found, 6_c_size_t)
  call check(rc == hb1, 'find by a constant path')
  call check(kxhier_finditem_f(top, 'A.B', zero, found, 3_c_size_t) == 0, 'a constant path not found')

  long = 'garbage garbage'
  rc = kxhier_getname_f(zero, hb1, long, ln(long))
  call check(rc == 0 .and. long == 'SUB.B1' .and. len_trim(long) == 6, 'dotted name, blank-padded')
  buf = '########'
  rc = kxhier_getname_f(zero, hb1, buf(1:4), 4_c_size_t)
  call check(buf == 'SUB.####', 'a short field is filled and nothing beyond it')
  short5 = 'xxxxx'
  rc = kxhier_getcntrname_f(sub, short5, ln(short5))
  call check(rc == 0 .and. short5 == 'SUB  ', 'container name SUB and blanks')
  buf = 'xxxxxxxx'
  rc = kxblkhdr_getname_f(hb1, buf, ln(buf))
  call check(buf == 'B1      ', 'stored name of a block header')
  call check(kxblkhdr_getcntr_f(hb1) == sub, 'container of a block header')

  call check(kxhier_count_f(top, zero, zero) == 3, 'count of everything')
  call check(kxhier_count_f(top, block, one) == 0, 'no block directly in the top')

  iter = 0
  rc = kxhier_begnext_f(top, zero, iter)
  call check(iter /= 0, 'flat walk begun')
  n = 0
  do while (kxhier_nextitem_f(top, item, itype, iter) == 1)
    n = n + 1
    if (n == 1) call check(item == sub .and. itype == cntrtype, 'flat walk: SUB first')
    if (n == 2) call check(item == hs1 .and. itype == stream, 'flat walk: S1 second')
  end do
  call check(n == 2, 'flat walk length')
  rc = kxhier_endnext_f(top, iter)
  call check(iter == 0, 'flat walk ended')
  rc = kxhier_endnext_f(top, iter)

  rc = kxhier_begrecnext_f(top, block, zero, zero, iter)
  n = 0
  do while (kxhier_recnextitem_f(top, parent, item, itype, depth, iter) == 1)
    n = n + 1
    call check(item == hb1 .and. parent == sub .and. depth == 2, 'recursive walk finds B1 in SUB')
  end do
  call check(n == 1, 'recursive walk length')
  rc = kxhier_endrecnext_f(top, iter)
  call check(iter == 0, 'recursive walk ended')

  call check(kxhier_cntrsetmode_f(sub, 2_c_int64_t) == 0, 'set mode')
  call check(kxhier_cntrgetmode_f(sub) == 2, 'get mode')
  call check(kxhier_cntrsetmode_f(sub, 3_c_int64_t) == 2, 'mode out of range')
  call check(kxhier_cntrsetstrsumrpt_f(sub, one) == 0, 'set report flag')
  call check(kxhier_cntrgetstrsumrpt_f(sub) == 1, 'get report flag')

  call check(kxhierstk_isempty_f() == 1, 'stack empty')
  rc = kxhierstk_push_f(sub)
  long = ' '
  rc = kxhier_getcntrname_f(zero, long, ln(long))
  call check(long == 'SUB', 'container on top of the stack')
  call check(kxhierstk_pop_f() == sub, 'pop')

  iter = 0
  rc = kxhier_eostream_begnext_f(top, iter)
  call check(kxhier_eostream_nextitem_f(top, item, owner, iter) == 1 .and. item == hs1 .and. owner == top, &
             'EO stream walk')
  call check(kxhier_eostream_nextitem_f(top, item, owner, iter) == 0, 'EO stream walk end')
  rc = kxhier_eostream_endnext_f(top, iter)
  call check(iter == 0, 'EO stream walk ended')
  rc = kxhier_eostream_endnext_f(top, iter)

  rc = kxhier_renitem_f(sub, 'B1', block, 'B2      ', 2_c_size_t, 8_c_size_t)
  call check(rc == 0, 'rename B1 to B2 by constants')
  path = 'SUB.B2'
  call check(kxhier_finditem_f(top, path, block, found, ln(path)) == hb1, 'renamed block found')
  nm8 = 'SUB'
  call check(kxhier_removeitem_f(top, nm8, cntrtype, ln(nm8)) == 7, 'a container in use stays')
  call check(kxhier_removeitem_f(sub, 'B2', block, 2_c_size_t) == 0, 'remove B2 named by a constant')
  nm8 = 'SUB'
  call check(kxhier_removeitem_f(top, nm8, cntrtype, ln(nm8)) == 0, 'remove SUB')
  call check(kxhier_count_f(top, zero, zero) == 1, 'count after removal')

  msg = ' '
  call check(vxs_check(msg, int(len(msg), c_size_t)) == 0, 'engine heap intact')

  if (failures /= 0) then
    print '(i0,a)', failures, ' checks failed'
    error stop 1
  end if
  print '(a)', 'hierarchy driven from Fortran: all checks passed'
end program hier_driver
