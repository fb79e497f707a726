! A Fortran user of the Fortran-callable interface: starts COM, makes a database on the
! stand-in and a record, writes a real and an integer through attribute addresses and
! reads them back, files the record in a flowsheet through a class method's
! Fortran-callable twin, and asks the hierarchy's database link for the top of a
! database it has not opened. Every function is declared by an installed include file. The pieces between "readme:" lines are the
! README's Fortran samples and the installing page's (tests/readme/ checks that they
! are the same).
program fortran_consumer
  ! readme: values
  use, intrinsic :: iso_c_binding
  ! readme: end
  implicit none
  ! readme: link
  include 'hierarchy/kxhier_ads.inc'
  ! readme: end
  ! readme: values
  include 'api/fortran/acp_fortran.inc'   ! every AF* function, with its kinds
  ! readme: end
  ! readme: wrappers
  include 'api/acp_wrappers.inc'   ! every class method's AF* twin (generated)
  ! readme: end

  ! readme: values
  character(len=60) :: addr, iaddr
  real(c_double) :: t
  integer(c_int32_t) :: stages = 12   ! an integer passed in: 32 bits
  integer(c_int64_t) :: n = 0         ! an integer read: 64 bits
  ! readme: end
  character(len=*), parameter :: blockClass = '9D89EB47-491E-46D2-972E-6F78C9F34042'
  character(len=*), parameter :: flowsheetClass = '0C1B0347-8CDF-4384-9334-B8D0AFED0470'
  integer(c_int64_t) :: mgr, top, rec, sheet, linked
  integer(c_int64_t) :: closed = 0
  integer(c_int32_t) :: hr

  hr = afinitialize()
  mgr = afgetmanager()
  top = afmgrcreatedatabase(mgr, 'consumer-f   ', 13_c_size_t)
  call afrelease(mgr)
  if (top == 0) then
    print '(a)', 'fortran: no database'
    stop 1
  end if
  rec = aftopcreaterecord(top, blockClass, len(blockClass, c_size_t))
  t = 0
  ! readme: values
  addr = 'r*0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10'
  ! Not text (letter r): the extra argument, 0, then the address's length.
  call afsetval(rec, addr, 351.25_c_double, 0_c_intptr_t, len(addr, c_intptr_t))
  if (afgetvalr(rec, addr, t, len(addr, c_size_t)) == 1) print '(a,f8.2)', 'T =', t
  iaddr = 'i*7c2e9a15-3b48-4d6f-9e01-5a8c3d7b2f64'
  call afsetval(rec, iaddr, stages, 0_c_intptr_t, len(iaddr, c_intptr_t))
  if (afgetvali(rec, iaddr, n, len(iaddr, c_size_t)) == 1) print '(a,i0)', 'stages = ', n
  ! readme: end
  sheet = aftopcreaterecord(top, flowsheetClass, len(flowsheetClass, c_size_t))
  ! readme: wrappers
  call afflowsheetaddblock(sheet, rec, 'B1  ', 4_c_size_t)   ! AcpFlowsheet::AddBlock; the name is trimmed
  ! readme: end
  ! readme: link
  linked = kxhier_getadstop(closed)   ! flag 0: the open database's top, 0 while none is open
  ! readme: end
  call afrelease(sheet)
  call afrelease(rec)
  call afrelease(top)
  call afuninitialize()
  if (abs(t - 351.25_c_double) > 0 .or. n /= 12 .or. linked /= 0) then
    print '(a)', 'fortran: FAILED'
    stop 1
  end if
  print '(a,f8.2,a,i0,a)', 'fortran: T ', t, ', stages ', n, ': ok'
end program
