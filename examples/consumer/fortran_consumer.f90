! A Fortran user of the Fortran-callable interface: starts COM, makes a database on the
! stand-in and a record, writes a real through an attribute address and reads it back,
! files the record in a flowsheet through a class method's Fortran-callable twin, and
! asks the hierarchy's database link, declared by the installed include file, for the
! top of a database it has not opened. The pieces between "readme:" lines are the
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
  interface
    ! A real value (letter r): one more argument, a reference to an integer 0, comes
    ! before the address's hidden length.
    subroutine afsetval(rec, addr, val, zero, laddr) bind(C, name="AFSETVAL")
      import :: c_int64_t, c_int32_t, c_char, c_double, c_size_t
      integer(c_int64_t), intent(in) :: rec
      character(kind=c_char), intent(in) :: addr(*)
      real(c_double), intent(in) :: val
      integer(c_int32_t), intent(in) :: zero
      integer(c_size_t), value :: laddr
    end subroutine
    integer(c_int64_t) function afgetvalr(rec, addr, val, laddr) bind(C, name="AFGETVALR")
      import :: c_int64_t, c_char, c_double, c_size_t
      integer(c_int64_t), intent(in) :: rec
      character(kind=c_char), intent(in) :: addr(*)
      real(c_double), intent(out) :: val
      integer(c_size_t), value :: laddr
    end function
  end interface
  ! readme: end
  ! readme: wrappers
  interface
    subroutine afflowsheetaddblock(sheet, block, name, lname) bind(C, name="AFFLOWSHEETADDBLOCK")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: sheet, block
      character(kind=c_char), intent(in) :: name(*)
      integer(c_size_t), value :: lname
    end subroutine
  end interface
  ! readme: end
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
      integer(c_int64_t), intent(in) :: h
    end subroutine
    integer(c_int64_t) function afmgrcreatedatabase(mgr, name, lname) bind(C, name="AFMGRCREATEDATABASE")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: mgr
      character(kind=c_char), intent(in) :: name(*)
      integer(c_size_t), value :: lname
    end function
    integer(c_int64_t) function aftopcreaterecord(top, guid, lguid) bind(C, name="AFTOPCREATERECORD")
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t), intent(in) :: top
      character(kind=c_char), intent(in) :: guid(*)
      integer(c_size_t), value :: lguid
    end function
  end interface

  ! readme: values
  character(len=60) :: addr
  real(c_double) :: t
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
  call afsetval(rec, addr, 351.25_c_double, 0_c_int32_t, len(addr, c_size_t))
  if (afgetvalr(rec, addr, t, len(addr, c_size_t)) == 1) print '(a,f8.2)', 'T =', t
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
  if (abs(t - 351.25_c_double) > 0 .or. linked /= 0) then
    print '(a)', 'fortran: FAILED'
    stop 1
  end if
  print '(a,f8.2,a)', 'fortran: T ', t, ': ok'
end program
