! Checks shared by the Fortran caller programs: a failed check is printed and
! counted, and the program ends with an error when any failed. The addr_of
! functions give the address of a variable as the integer that an untyped
! trailing argument carries.
module af_check
  use, intrinsic :: iso_c_binding
  implicit none
  private
  public :: check, finish, same, addr_of_i64, addr_of_r, addr_of_c

  integer, save :: failures = 0

contains

  subroutine check(cond, what)
    logical, intent(in) :: cond
    character(len=*), intent(in) :: what
    if (.not. cond) then
      failures = failures + 1
      print '(2a)', 'FAILED: ', what
    end if
  end subroutine

  ! Whether a real came back exactly as stored (values travel unchanged).
  logical function same(x, y)
    real(c_double), intent(in) :: x, y
    same = .not. (x < y .or. x > y)
  end function

  ! Stops with an error when a check failed; otherwise prints passed.
  subroutine finish(passed)
    character(len=*), intent(in) :: passed
    if (failures > 0) then
      print '(i0, a)', failures, ' check(s) failed'
      error stop 1
    end if
    print '(a)', passed
  end subroutine

  integer(c_intptr_t) function addr_of_i64(x)
    integer(c_int64_t), target, intent(in) :: x
    addr_of_i64 = transfer(c_loc(x), 0_c_intptr_t)
  end function

  integer(c_intptr_t) function addr_of_r(x)
    real(c_double), target, intent(in) :: x
    addr_of_r = transfer(c_loc(x), 0_c_intptr_t)
  end function

  integer(c_intptr_t) function addr_of_c(x)
    character(len=*), target, intent(in) :: x
    addr_of_c = transfer(c_loc(x), 0_c_intptr_t)
  end function

end module af_check
