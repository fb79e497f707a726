! A Fortran caller of the keyed-array functions: text keys as the hierarchy fills
! database arrays, numeric keys, elements without ID, the generic append, blank
! padding and the caller's missing real.
program af_arrays
  use, intrinsic :: iso_c_binding
  use af_check
  implicit none
  include 'api/fortran/acp_fortran.inc'

  ! One attribute for each array.
  character(len=*), parameter :: g1 = '5b1c8f2e-0a7d-4e33-9c41-2f6e8d0b7a11'
  character(len=*), parameter :: g2 = 'c3d9a7e4-61b2-4f08-8e5a-7d2c1b9e0f22'
  character(len=*), parameter :: g3 = '0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10'
  character(len=*), parameter :: g4 = '8e21b4d7-93c6-4f0a-b58e-1d7f2a6c9e34'
  character(len=*), parameter :: g5 = 'c47e9a13-2b8d-4e65-9f01-6a3d5c8b7e22'
  character(len=*), parameter :: cls = '9D89EB47-491E-46D2-972E-6F78C9F34042'
  integer(c_int32_t) :: hr, loc, flag, mi
  integer(c_int64_t) :: mgr, top, rec, other, ref, n, ok, iv, keep
  integer(c_int64_t), target :: extra, hval, bv
  integer(c_int32_t), target :: ikey
  real(c_double), target :: rval
  real(c_double) :: rv, mr
  character(len=60) :: acc, acf, air, anr, aib, acr, bad
  character(len=16), target :: key, val
  character(len=10) :: txt
  character(len=40) :: res1, res2

  extra = 0
  acc = 'acc*' // g1
  acf = 'acf*' // g2
  air = 'air*' // g3
  anr = 'a r*' // g4
  aib = 'aib*' // g5
  acr = 'acr*' // g5
  bad = 'ac*' // g1

  hr = afinitialize()
  mgr = afgetmanager()
  top = afmgrcreatedatabase(mgr, 'farrays', 7_c_size_t)
  call afrelease(mgr)
  rec = aftopcreaterecord(top, cls, len(cls, c_size_t))
  other = aftopcreaterecord(top, cls, len(cls, c_size_t))

  ! ---- Text key, text value through the generic append (the CHID form).
  key = 'B1'
  val = 'first'
  call afarrayappend(rec, acc, key, addr_of_c(val), len(acc, c_intptr_t), len(key, c_intptr_t), &
                     len(val, c_intptr_t))
  key = 'B2'
  val = 'second'
  call afarrayappend(rec, acc, key, addr_of_c(val), len(acc, c_intptr_t), len(key, c_intptr_t), &
                     len(val, c_intptr_t))
  n = afarraylength(rec, acc, len(acc, c_size_t))
  call check(n == 2, 'two elements appended with text keys')
  n = afarrayfindid(rec, acc, key, len(acc, c_intptr_t), len(key, c_intptr_t))
  call check(n == 1, 'AFARRAYFINDID finds a text key')
  key = 'absent'
  n = afarrayfindid(rec, acc, key, len(acc, c_intptr_t), len(key, c_intptr_t))
  call check(n == -1, 'AFARRAYFINDID answers -1 for an absent key')
  key = 'B1'
  n = afarrayfindid(rec, bad, key, len(bad, c_intptr_t), len(key, c_intptr_t))
  call check(n == -1, 'AFARRAYFINDID answers -1 without a star as fourth character')
  txt = 'xxxxxxxxxx'
  n = afarrayvalueatc(rec, acc, key, txt, len(acc, c_intptr_t), len(key, c_intptr_t), len(txt, c_intptr_t))
  call check(n == 5 .and. txt == 'first', 'AFARRAYVALUEATC reads by text key, blank-padded')
  loc = 1
  txt = 'xxxxxxxxxx'
  n = afarrayidatlocationc(rec, acc, loc, txt, len(acc, c_size_t), len(txt, c_size_t))
  call check(n == 2 .and. txt == 'B2', 'AFARRAYIDATLOCATIONC reads the ID, blank-padded')
  n = afarrayvalueatlocationc(rec, acc, loc, txt, len(acc, c_size_t), len(txt, c_size_t))
  call check(n == 6 .and. txt == 'second', 'AFARRAYVALUEATLOCATIONC reads the value')
  val = 'changed   '
  call afarraysetvalueatlocation(rec, acc, loc, val, len(acc, c_intptr_t), len(val, c_intptr_t))
  n = afarrayvalueatlocationc(rec, acc, loc, txt, len(acc, c_size_t), len(txt, c_size_t))
  call check(n == 7 .and. txt == 'changed', 'AFARRAYSETVALUEATLOCATION with a text value')

  ! ---- Text key, record value: the extra argument comes after the value.
  key = 'S1'
  hval = other
  call afarrayappendchid(rec, acf, key, hval, addr_of_i64(extra), len(acf, c_intptr_t), len(key, c_intptr_t))
  call afarrayappend(rec, acf, key, addr_of_i64(hval), addr_of_i64(extra), len(acf, c_intptr_t), &
                     len(key, c_intptr_t))
  n = afarraylength(rec, acf, len(acf, c_size_t))
  call check(n == 2, 'text key with record values appended twice')
  ref = afarrayvalueatref(rec, acf, key, len(acf, c_intptr_t), len(key, c_intptr_t))
  call check(ref /= 0, 'AFARRAYVALUEATREF by text key')
  call afguid(res1, len(res1, c_size_t), ref)
  call afguid(res2, len(res2, c_size_t), other)
  call check(res1 == res2, 'the element is the other record')
  call afrelease(ref)

  ! ---- Numeric keys with real values; a key letter that does not fit writes nothing.
  ikey = 3
  rval = 1.5d0
  call afarrayappendnumid(rec, air, ikey, rval, addr_of_i64(extra), len(air, c_intptr_t))
  ikey = 4
  rval = 2.5d0
  call afarrayappend(rec, air, ikey, addr_of_i64(extra), addr_of_r(rval), addr_of_i64(extra), len(air, c_intptr_t))
  call afarrayappendnumid(rec, acr, ikey, rval, addr_of_i64(extra), len(acr, c_intptr_t))
  n = afarraylength(rec, acr, len(acr, c_size_t))
  call check(n == 0, 'AFARRAYAPPENDNUMID with a text key letter does nothing')
  n = afarraylength(rec, air, len(air, c_size_t))
  call check(n == 2, 'two elements with integer keys')
  rv = 0
  ok = afarrayvalueatr(rec, rv, air, ikey, addr_of_i64(extra), len(air, c_intptr_t))
  call check(ok == 1 .and. same(rv, 2.5d0), 'AFARRAYVALUEATR by integer key')
  iv = 55
  ok = afarrayvalueati(rec, iv, air, ikey, addr_of_i64(extra), len(air, c_intptr_t))
  call check(ok == 0 .and. iv == 55, 'AFARRAYVALUEATI on a real leaves the variable')
  loc = 0
  ok = afarrayidatlocationi(rec, air, loc, iv, len(air, c_size_t))
  call check(ok == 1 .and. iv == 3, 'AFARRAYIDATLOCATIONI reads the 64-bit ID')
  rval = 9.5d0
  call afarraysetvalueat(rec, air, ikey, addr_of_i64(extra), addr_of_r(rval), addr_of_i64(extra), &
                         len(air, c_intptr_t))
  loc = 1
  ok = afarrayvalueatlocationr(rec, air, loc, rv, len(air, c_size_t))
  call check(ok == 1 .and. same(rv, 9.5d0), 'AFARRAYSETVALUEAT by integer key')
  rval = 9.5d0
  n = afarrayfindvalue(rec, air, rval, addr_of_i64(extra), len(air, c_intptr_t))
  call check(n == 1, 'AFARRAYFINDVALUE finds the real')

  ! ---- The caller's missing real stores an empty value; integers are not compared.
  mi = 5
  mr = -1.0d0
  call afsetmissing(mi, mr)
  rval = -1.0d0
  loc = 0
  call afarraysetvalueatlocation(rec, air, loc, rval, addr_of_i64(extra), len(air, c_intptr_t))
  rv = 7
  ok = afarrayvalueatlocationr(rec, air, loc, rv, len(air, c_size_t))
  call check(ok == 0 .and. same(rv, 7.0d0), 'the missing real is stored as an empty value')

  ! ---- Elements without ID: the generic append ignores the key; set-value does nothing.
  ikey = 99
  rval = 0.5d0
  call afarrayappend(rec, anr, ikey, addr_of_i64(extra), addr_of_r(rval), addr_of_i64(extra), len(anr, c_intptr_t))
  call afarrayappend(rec, anr, ikey, addr_of_i64(extra), addr_of_r(rval), addr_of_i64(extra), len(anr, c_intptr_t))
  n = afarraylength(rec, anr, len(anr, c_size_t))
  call check(n == 2, 'elements without ID appended')
  loc = 0
  ok = afarrayidatlocationi(rec, anr, loc, iv, len(anr, c_size_t))
  call check(ok == 0, 'an element without ID has no integer ID')
  rval = 8.5d0
  call afarraysetvalueat(rec, anr, ikey, addr_of_i64(extra), addr_of_r(rval), addr_of_i64(extra), &
                         len(anr, c_intptr_t))
  ok = afarrayvalueatlocationr(rec, anr, loc, rv, len(anr, c_size_t))
  call check(ok == 1 .and. same(rv, 0.5d0), 'AFARRAYSETVALUEAT with a blank key letter does nothing')
  call afarrayremoveatlocation(rec, anr, loc, len(anr, c_size_t))
  n = afarraylength(rec, anr, len(anr, c_size_t))
  call check(n == 1, 'AFARRAYREMOVEATLOCATION')

  ! ---- Boolean values: AFARRAYVALUEATB writes one byte.
  ikey = 1
  bv = 1
  call afarrayappendnumid(rec, aib, ikey, bv, addr_of_i64(extra), len(aib, c_intptr_t))
  bv = 256 * 7
  ok = afarrayvalueatb(rec, bv, aib, ikey, addr_of_i64(extra), len(aib, c_intptr_t))
  call check(ok == 1 .and. bv == 256 * 7 + 1, 'AFARRAYVALUEATB writes only the first byte')

  ! ---- Remove by key, set an ID, clear.
  key = 'B1'
  call afarrayremoveat(rec, acc, key, len(acc, c_intptr_t), len(key, c_intptr_t))
  n = afarraylength(rec, acc, len(acc, c_size_t))
  call check(n == 1, 'AFARRAYREMOVEAT by text key')
  key = 'renamed'
  loc = 0
  call afarraysetid(rec, acc, loc, key, len(acc, c_intptr_t), len(key, c_intptr_t))
  txt = ' '
  n = afarrayidatlocationc(rec, acc, loc, txt, len(acc, c_size_t), len(txt, c_size_t))
  call check(txt == 'renamed', 'AFARRAYSETID with a text key')
  flag = 1
  call afarrayclear(rec, acc, flag, len(acc, c_size_t))
  n = afarraylength(rec, acc, len(acc, c_size_t))
  call check(n == 0, 'AFARRAYCLEAR')

  keep = 0
  n = afarraylength(keep, acc, len(acc, c_size_t))
  call check(n == 0, 'AFARRAYLENGTH of a bad handle')

  call afrelease(other)
  call afrelease(rec)
  call afrelease(top)
  call afuninitialize()

  call finish('all Fortran array checks passed')

end program af_arrays
