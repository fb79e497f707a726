! The engine's Fortran side of the session: what the engine's own Fortran code
! calls. It opens the database through the hierarchy's link, finds the records of
! its blocks by their block headers, reads inputs and writes results with the AF*
! functions and the link's keyed-array routines, runs an EO update and closes the
! link. Called from the session (engine_example.cpp); every argument by
! reference, character lengths passed explicitly after the other arguments.
module session_engine
  use, intrinsic :: iso_c_binding
  implicit none
  private

  include 'api/fortran/acp_fortran.inc'
  include 'hierarchy/kxhier_ads.inc'

  interface
    integer(c_int64_t) function kxhier_cntreoupdateman_f(cntr, block, level, manual) &
        bind(C, name="KXHIER_CNTREOUPDATEMAN_F")
      import :: c_int64_t
      integer(c_int64_t) :: cntr, block, level, manual
    end function
  end interface

  ! The addresses of session.h, as the Fortran code spells them.
  character(len=*), parameter :: heater_outlet_t = 'r*4e87a2bd-421b-4b63-8ed8-79e387678252'
  character(len=*), parameter :: heater_duty = 'r*80803248-6b52-4a49-9328-788e4e58db34'
  character(len=*), parameter :: stream_t = 'r*89cff827-8c04-5c12-ab9c-898c3d56d857'
  character(len=*), parameter :: stream_flow = 'r*79fbb6b6-a715-595f-bc0c-66fda4887ce2'
  character(len=*), parameter :: stage_t_guess = 'r*d182c447-b58c-5f67-8fc3-1d55d2dcd4a1'
  character(len=*), parameter :: stage_t = 'r*28ceb5f8-b75b-5f99-915f-572216c48ab8'
  character(len=*), parameter :: fractions = 'acr*6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53'
  character(len=*), parameter :: profile = 'acr*5c1e7a93-2d4b-4f68-9a0c-3e5b7d9f1a24'
  character(len=*), parameter :: status = 'acc*8f2a4c6e-1b3d-4a5f-9e7c-2d4f6a8b0c1e'
  character(len=*), parameter :: results = 'acf*e3b5d7f9-2a4c-4e6b-8d0f-1a3c5e7b9d2f'
  character(len=*), parameter :: results_class = '99A6BCBE-25D0-482E-AAF3-25D8D3F6EAAF'
  real(c_double), parameter :: feed_cp = 60.0d0

  public :: eng_open, eng_heater, eng_feed_fractions, eng_stages, eng_eo_update, eng_close

contains

  ! Opens the database named in the file-names block (flag 1: open when closed).
  subroutine eng_open(top) bind(C, name="eng_open")
    integer(c_int64_t), intent(out) :: top
    integer(c_int64_t) :: flag
    flag = 1
    top = kxhier_getadstop(flag)
  end subroutine

  ! The heater's duty from its set temperature and its feed: written to the block.
  subroutine eng_heater(heater, feed, duty) bind(C, name="eng_heater")
    integer(c_int64_t), intent(in) :: heater, feed
    real(c_double), intent(out) :: duty
    integer(c_int64_t) :: hrec, frec, h, f, found
    real(c_double) :: tout, tin, flow
    h = heater
    f = feed
    duty = -1
    hrec = kxhier_getachandle(h)
    frec = kxhier_getachandle(f)
    if (hrec /= 0 .and. frec /= 0) then
      ! Each read on its own: every one of them must have given its value.
      found = afgetvalr(hrec, heater_outlet_t, tout, len(heater_outlet_t, c_size_t))
      found = found + afgetvalr(frec, stream_t, tin, len(stream_t, c_size_t))
      found = found + afgetvalr(frec, stream_flow, flow, len(stream_flow, c_size_t))
      if (found == 3) then
        duty = flow * feed_cp * (tout - tin)
        call afsetval(hrec, heater_duty, duty, 0_c_intptr_t, len(heater_duty, c_intptr_t))
      end if
    end if
    if (hrec /= 0) call afrelease(hrec)
    if (frec /= 0) call afrelease(frec)
  end subroutine

  ! The feed's mole fractions: how many, and their sum.
  subroutine eng_feed_fractions(feed, count, total) bind(C, name="eng_feed_fractions")
    integer(c_int64_t), intent(in) :: feed
    integer(c_int32_t), intent(out) :: count
    real(c_double), intent(out) :: total
    integer(c_int64_t) :: rec, f
    integer(c_int32_t) :: i
    real(c_double) :: x
    f = feed
    count = 0
    total = 0
    rec = kxhier_getachandle(f)
    if (rec == 0) return
    count = int(afarraylength(rec, fractions, len(fractions, c_size_t)), c_int32_t)
    do i = 0, count - 1
      if (afarrayvalueatlocationr(rec, fractions, i, x, len(fractions, c_size_t)) == 1) total = total + x
    end do
    call afrelease(rec)
  end subroutine

  ! The column's stages: each stage's temperature from its estimate, written to the
  ! stage; the profile and a status under escaped keys "C101.STAGEn" in the column's
  ! flowsheet, and a results record made there on first use.
  subroutine eng_stages(top, column, stages, count, temperatures) bind(C, name="eng_stages")
    integer(c_int64_t), intent(in) :: top, column
    integer(c_int32_t), intent(in) :: count
    integer(c_int64_t), intent(in) :: stages(count)
    real(c_double), intent(out) :: temperatures(count)
    integer(c_int64_t) :: fs, rec, guard, t, c, s, results_rec, keylen
    integer(c_int32_t) :: i
    real(c_double) :: guess
    character(len=24) :: key
    t = top
    c = column
    guard = 1
    temperatures = 0
    fs = kxhier_getachandle(c)
    if (fs == 0) return
    do i = 1, count
      s = stages(i)
      rec = kxhier_getachandle(s)
      if (rec == 0) cycle
      if (afgetvalr(rec, stage_t_guess, guess, len(stage_t_guess, c_size_t)) == 1) then
        temperatures(i) = guess - 2.5d0 * i
        call afsetval(rec, stage_t, temperatures(i), 0_c_intptr_t, len(stage_t, c_intptr_t))
      end if
      call afrelease(rec)
      write (key, '(a, i0)') 'C101.STAGE', i
      key(len_trim(key) + 1:len_trim(key) + 1) = c_null_char
      keylen = len(key)
      call kxhier_adsfmtnam(key, keylen, len(key, c_size_t))
      key(index(key, c_null_char):) = ' '
      call kxhier_arrayfil0(t, guard, fs, key, temperatures(i), profile, len(key, c_size_t), len(profile, c_size_t))
      call kxhier_arrayfilc(t, guard, fs, key, 'converged', status, len(key, c_size_t), 9_c_size_t, &
                            len(status, c_size_t))
    end do
    results_rec = 0
    call kxhier_arraygtf(t, guard, fs, 'RESULTS', results_rec, results, results_class, 7_c_size_t, &
                         len(results, c_size_t), len(results_class, c_size_t))
    if (results_rec /= 0) call afrelease(results_rec)
    call afrelease(fs)
  end subroutine

  ! A manual EO update of a container tree (0: the top): the answer of the update.
  integer(c_int64_t) function eng_eo_update(cntr) bind(C, name="eng_eo_update")
    integer(c_int64_t), intent(in) :: cntr
    integer(c_int64_t) :: c, block, level, manual
    c = cntr
    block = 0
    level = 1
    manual = 1
    eng_eo_update = kxhier_cntreoupdateman_f(c, block, level, manual)
  end function

  ! Moves the engine's results to the database, closes the link and gives its top
  ! handle back.
  subroutine eng_close(top) bind(C, name="eng_close")
    integer(c_int64_t), intent(inout) :: top
    call kxhier_syncout()
    call kxhier_closeads()
    if (top /= 0) call afrelease(top)
    top = 0
  end subroutine

end module
