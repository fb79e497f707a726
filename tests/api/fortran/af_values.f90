! A Fortran caller of the Fortran-callable interface: start-up, open, handles,
! values of each type, blank padding and the caller's missing values.
program af_values
  use, intrinsic :: iso_c_binding
  use af_check
  implicit none
  include 'api/fortran/acp_fortran.inc'

  character(len=*), parameter :: g = '5b1c8f2e-0a7d-4e33-9c41-2f6e8d0b7a11'
  character(len=*), parameter :: cls = '9D89EB47-491E-46D2-972E-6F78C9F34042'
  integer(c_int32_t) :: hr, flag, mi
  integer(c_int64_t) :: mgr, top, top2, rec, other, ref, ok, iv, bv, n, keep
  integer(c_int64_t), target :: extra, hval
  integer(c_int32_t), target :: ival
  integer(c_int8_t), target :: bval
  real(c_double), target :: rval
  real(c_double) :: rv, mr
  character(len=60) :: ar, ai, ab, ac, af, ax
  character(len=40) :: res
  character(len=10) :: txt
  character(len=12), target :: cval
  character(len=1) :: none

  extra = 0
  ar = 'r*' // g
  ai = 'i*' // g
  ab = 'b*' // g
  ac = 'c*' // g
  af = 'f*' // g

  hr = afinitialize()
  call check(hr == 0 .or. hr == 1, 'AFINITIALIZE answers S_OK or S_FALSE')
  call aftestnotnull()

  mgr = afgetmanager()
  call check(mgr /= 0, 'AFGETMANAGER gives a manager handle')
  ! The database name is trimmed of its trailing blanks.
  top = afmgrcreatedatabase(mgr, 'fdb      ', 9_c_size_t)
  call check(top /= 0, 'AFMGRCREATEDATABASE gives a top handle')
  call aftopconnectionstring(res, len(res, c_size_t), top)
  call check(res == 'fdb', 'connection string is the trimmed name, blank-padded')
  call check(afgettop(top) /= 0, 'AFGETTOP gives the interface')
  flag = 1
  top2 = afmgropendatabase(mgr, 'fdb', flag, 3_c_size_t)
  call check(top2 /= 0, 'AFMGROPENDATABASE opens the database again')
  call aftoprename(top2, 'renamed  ', 9_c_size_t)
  call aftopconnectionstring(res, len(res, c_size_t), top2)
  call check(res == 'renamed', 'AFTOPRENAME stores the trimmed name')
  call afrelease(top2)
  call afrelease(mgr)
  call check(mgr /= 0, 'AFRELEASE leaves the variable alone')

  rec = aftopcreaterecord(top, cls, len(cls, c_size_t))
  other = aftopcreaterecord(top, cls // '   ', len(cls, c_size_t) + 3)
  call check(rec /= 0 .and. other /= 0, 'AFTOPCREATERECORD gives record handles')
  call afguid(res, len(res, c_size_t), rec)
  call check(len_trim(res) == 36 .and. res(37:40) == '    ', 'AFGUID fills 36 characters and blanks')
  keep = 0
  call afguid(res, len(res, c_size_t), keep)
  call check(res == ' ', 'AFGUID of a bad handle is all blanks')

  ! ---- Before any AFSETMISSING every value is written.
  ival = -999
  call afsetval(rec, ai, ival, addr_of_i64(extra), len(ai, c_intptr_t))
  iv = 5
  ok = afgetvali(rec, ai, iv, len(ai, c_size_t))
  call check(ok == 1 .and. iv == -999, 'integer -999 written before AFSETMISSING')

  ! ---- Reals and integers, each refused by the other reader.
  rval = 2.5d0
  call afsetval(rec, ar, rval, addr_of_i64(extra), len(ar, c_intptr_t))
  rv = 0
  ok = afgetvalr(rec, ar, rv, len(ar, c_size_t))
  call check(ok == 1 .and. same(rv, 2.5d0), 'AFGETVALR reads the real')
  iv = 77
  ok = afgetvali(rec, ar, iv, len(ar, c_size_t))
  call check(ok == 0 .and. iv == 77, 'AFGETVALI on a real leaves the variable')
  ival = 42
  call afsetval(rec, ai, ival, addr_of_i64(extra), len(ai, c_intptr_t))
  rv = -3
  ok = afgetvalr(rec, ai, rv, len(ai, c_size_t))
  call check(ok == 0 .and. same(rv, -3.0d0), 'AFGETVALR on an integer leaves the variable')
  ok = afgetvali(rec, ai, iv, len(ai, c_size_t))
  call check(ok == 1 .and. iv == 42, 'AFGETVALI reads the integer')

  ! ---- Kinds: an integer goes in as 32 bits and comes back as 64, sign-extended,
  ! into the variable alone (the words on either side of it keep their values).
  block
    integer(c_int32_t), parameter :: ins(4) = [2147483647_c_int32_t, -2147483647_c_int32_t - 1, -5_c_int32_t, 0]
    integer(c_int64_t) :: outs(3)
    integer :: k
    do k = 1, size(ins)
      ival = ins(k)
      call afsetval(rec, ai, ival, 0_c_intptr_t, len(ai, c_intptr_t))
      outs = -7
      ok = afgetvali(rec, ai, outs(2), len(ai, c_size_t))
      call check(ok == 1 .and. outs(2) == int(ins(k), c_int64_t), 'a 32-bit integer reads back as 64 bits')
      call check(outs(1) == -7 .and. outs(3) == -7, 'AFGETVALI writes its 64-bit variable alone')
    end do
  end block

  ! ---- Booleans: true reads as 1 in the 64-bit variable.
  bval = 1
  call afsetval(rec, ab, bval, addr_of_i64(extra), len(ab, c_intptr_t))
  bv = -5
  ok = afgetvalb(rec, ab, bv, len(ab, c_size_t))
  call check(ok == 1 .and. bv == 1, 'AFGETVALB writes 1 for true')
  bval = 0
  call afsetval(rec, ab, bval, addr_of_i64(extra), len(ab, c_intptr_t))
  ok = afgetvalb(rec, ab, bv, len(ab, c_size_t))
  call check(ok == 1 .and. bv == 0, 'AFGETVALB writes 0 for false')

  ! ---- Text: lengths of the address and the value, blank padding, size query.
  cval = 'walk    '
  call afsetval(rec, ac, cval, len(ac, c_intptr_t), len(cval, c_intptr_t))
  txt = 'xxxxxxxxxx'
  n = afgetvalc(rec, ac, txt, len(ac, c_size_t), len(txt, c_size_t))
  call check(n == 4 .and. txt == 'walk' .and. txt(5:10) == '      ', 'AFGETVALC pads with blanks')
  n = afgetvalc(rec, ac, none, len(ac, c_size_t), 0_c_size_t)
  call check(n == 4, 'AFGETVALC with a 0-length variable answers the full length')
  cval = 'abcdefghijkl'
  call afsetval(rec, ac, cval, len(ac, c_intptr_t), len(cval, c_intptr_t))
  txt = ' '
  n = afgetvalc(rec, ac, txt, len(ac, c_size_t), len(txt, c_size_t))
  call check(n == 10 .and. txt == 'abcdefghij', 'AFGETVALC cuts at the variable length')
  ! A text of some hundred characters, into a much longer variable and a shorter one.
  block
    character(len=300), target :: long
    character(len=4000) :: wide
    character(len=299) :: narrow
    integer :: k
    do k = 1, len(long)
      long(k:k) = achar(iachar('a') + mod(k * 7, 26))
    end do
    call afsetval(rec, ac, long, len(ac, c_intptr_t), len(long, c_intptr_t))
    wide = 'x'
    n = afgetvalc(rec, ac, wide, len(ac, c_size_t), len(wide, c_size_t))
    call check(n == 300 .and. wide(1:300) == long .and. wide(301:) == ' ', &
               'AFGETVALC reads a long text whole into a longer variable')
    n = afgetvalc(rec, ac, narrow, len(ac, c_size_t), len(narrow, c_size_t))
    call check(n == 299 .and. narrow == long(1:299), 'AFGETVALC cuts a long text at the variable length')
  end block

  ! ---- Record references.
  hval = other
  call afsetval(rec, af, hval, addr_of_i64(extra), len(af, c_intptr_t))
  ref = afgetvalref(rec, af, len(af, c_size_t))
  call check(ref /= 0, 'AFGETVALREF gives a new handle')
  call afguid(res, len(res, c_size_t), ref)
  block
    character(len=40) :: res2
    call afguid(res2, len(res2, c_size_t), other)
    call check(res == res2, 'the reference is the other record')
  end block
  call afrelease(ref)

  ! ---- The caller's missing values.
  mi = -999
  mr = -1.0d0
  call afsetmissing(mi, mr)
  ival = -999
  call afsetval(rec, ai, ival, addr_of_i64(extra), len(ai, c_intptr_t))
  iv = 5
  ok = afgetvali(rec, ai, iv, len(ai, c_size_t))
  call check(ok == 0 .and. iv == 5, 'the missing integer clears the attribute')
  ival = 7
  call afsetval(rec, ai, ival, addr_of_i64(extra), len(ai, c_intptr_t))
  ok = afgetvali(rec, ai, iv, len(ai, c_size_t))
  call check(ok == 1 .and. iv == 7, 'another integer is written')
  rval = -1.0d0
  call afsetval(rec, ar, rval, addr_of_i64(extra), len(ar, c_intptr_t))
  rv = 9
  ok = afgetvalr(rec, ar, rv, len(ar, c_size_t))
  call check(ok == 0 .and. same(rv, 9.0d0), 'the missing real clears the attribute')
  rval = -1.5d0
  call afsetval(rec, ar, rval, addr_of_i64(extra), len(ar, c_intptr_t))
  ok = afgetvalr(rec, ar, rv, len(ar, c_size_t))
  call check(ok == 1 .and. same(rv, -1.5d0), 'another real is written')

  ! ---- Clearing, and addresses that write nothing.
  call afclearval(rec, ar, len(ar, c_size_t))
  ok = afgetvalr(rec, ar, rv, len(ar, c_size_t))
  call check(ok == 0, 'AFCLEARVAL clears')
  rval = 4.0d0
  call afsetval(rec, ar, rval, addr_of_i64(extra), len(ar, c_intptr_t))
  ax = 'rr*' // g
  rval = 8.0d0
  call afsetval(rec, ax, rval, addr_of_i64(extra), len(ax, c_intptr_t))
  ax = 'x*' // g
  call afsetval(rec, ax, rval, addr_of_i64(extra), len(ax, c_intptr_t))
  ok = afgetvalr(rec, ar, rv, len(ar, c_size_t))
  call check(ok == 1 .and. same(rv, 4.0d0), 'a malformed address or another letter writes nothing')

  ! ---- Delete, then release.
  call check(afdelete(other) == 1, 'AFDELETE deletes the record')
  call afguid(res, len(res, c_size_t), other)
  call check(len_trim(res) == 36, 'a deleted record keeps its GUID')
  call afrelease(other)
  call afrelease(rec)
  call afrelease(top)
  call afuninitialize()

  call finish('all Fortran value checks passed')

end program af_values
