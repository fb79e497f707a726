! Drives the database link through its upper-case forms as the engine's Fortran
! code calls them: handles and flags by reference, hidden lengths after all
! explicit arguments, keys and names in short and blank-padded fields.
program ads_driver
  use, intrinsic :: iso_c_binding
  use af_check
  implicit none

  include 'hierarchy/kxhier_ads.inc'
  include 'api/fortran/acp_fortran.inc'

  interface
    ! Set-up and checks (ads_driver_support.cpp).
    subroutine ads_setup(b1, s1, h1, b2) bind(C, name="ads_setup")
      import :: c_int64_t
      integer(c_int64_t) :: b1, s1, h1, b2
    end subroutine
    subroutine ads_set_file_name(name, lname) bind(C, name="ads_set_file_name")
      import :: c_char, c_size_t
      character(kind=c_char) :: name(*)
      integer(c_size_t), value :: lname
    end subroutine
    integer(c_int64_t) function ads_ui_top() bind(C, name="ads_ui_top")
      import :: c_int64_t
    end function
    integer(c_int64_t) function ads_record(which) bind(C, name="ads_record")
      import :: c_int64_t, c_int32_t
      integer(c_int32_t), value :: which
    end function
    integer(c_int32_t) function ads_same(h, which) bind(C, name="ads_same")
      import :: c_int64_t, c_int32_t
      integer(c_int64_t), value :: h
      integer(c_int32_t), value :: which
    end function
    subroutine ads_sync_counts(in, out, down) bind(C, name="ads_sync_counts")
      import :: c_int32_t
      integer(c_int32_t) :: in, out, down
    end subroutine
    integer(c_int32_t) function ads_text_at(owner, addr, key, text, ltext) bind(C, name="ads_text_at")
      import :: c_int64_t, c_int32_t, c_char, c_size_t
      integer(c_int64_t), value :: owner
      character(kind=c_char) :: addr(*), key(*), text(*)
      integer(c_size_t), value :: ltext
    end function
    real(c_double) function ads_real_at(owner, addr, key) bind(C, name="ads_real_at")
      import :: c_int64_t, c_char, c_double
      integer(c_int64_t), value :: owner
      character(kind=c_char) :: addr(*), key(*)
    end function
    integer(c_int32_t) function ads_length(owner, addr) bind(C, name="ads_length")
      import :: c_int64_t, c_int32_t, c_char
      integer(c_int64_t), value :: owner
      character(kind=c_char) :: addr(*)
    end function
    integer(c_int32_t) function ads_finish() bind(C, name="ads_finish")
      import :: c_int32_t
    end function
  end interface

  ! Record numbers of the set-up.
  integer(c_int32_t), parameter :: B1 = 2, S1 = 3, FS2 = 5, B2 = 6
  character(len=*), parameter :: texts = 'acc*7a2b4c6d-8e0f-4a1b-9c3d-5e7f9a1b3c5d'
  character(len=*), parameter :: reals = 'acr*3e5f7a9b-1c3d-4e5f-8a7b-9c1d3e5f7a9b'
  character(len=*), parameter :: recs = 'acf*5d0e3c1a-9b7f-4e26-8a41-2c6f0b9d3e75'
  character(len=*), parameter :: cls = '6f1d2e3c-4b5a-4978-8695-a4b3c2d1e0f9'
  integer(c_int64_t) :: hb1, hs1, hh1, hb2, top, top2, h, one, zero, guard, uitop, owner, rec, rec2
  integer(c_int32_t) :: nin, nout, ndown, n
  character(len=8) :: key8
  character(len=20) :: name20, got
  character(len=64) :: arr64
  real(c_double) :: x

  one = 1
  zero = 0
  guard = 1
  call ads_setup(hb1, hs1, hh1, hb2)
  call ads_set_file_name('case1' // repeat(' ', 40), 45_c_size_t)

  ! Opening: flag 0 opens nothing; flag 1 opens once.
  call check(kxhier_getadstop(zero) == 0, 'flag 0 while closed gives no top')
  top = kxhier_getadstop(one)
  call check(top /= 0, 'flag 1 opens the named database')
  call check(kxhier_getadstop(zero) == top, 'the same top while open')

  ! Records of blocks and containers.
  call expect_record(kxhier_getachandle(hb1), B1, 'block B1')
  call expect_record(kxhier_getachandle(hs1), S1, 'stream S1')
  call expect_record(kxhier_getachandle(hh1), FS2, 'container H1 -> its flowsheet')
  call expect_record(kxhier_getachandle(hb2), B2, 'block B2 inside H1')
  call expect_record(kxhier_getcontainerschhandle_f(hh1), FS2, 'container flowsheet, Fortran form')
  call expect_record(kxhier_getachandle(zero), 0, 'no header, no record')

  ! Sync out, sync in, reconnect, purge.
  call kxhier_syncout()
  call kxhier_syncin()
  call kxhier_adsreconnect()
  call kxhier_adstoppurgecache()
  call ads_sync_counts(nin, nout, ndown)
  call check(nin == 2 .and. nout == 1, 'synced in at open and on request, out once')
  call expect_record(kxhier_getachandle(hb1), B1, 'block B1 after sync-in and reconnect')

  ! The name escape, in a blank-padded field and in a NUL-ended one.
  name20 = 'A.B,C' // c_null_char
  call kxhier_adsfmtnam(name20, 20_c_int64_t, len(name20, c_size_t))
  call check(name20(1:10) == 'A$2EB$2CC' // c_null_char, 'A.B,C escaped')
  name20 = 'ABC' // c_null_char
  call kxhier_adsfmtnam(name20, 20_c_int64_t, len(name20, c_size_t))
  call check(name20(1:4) == 'ABC' // c_null_char, 'ABC left alone')
  name20 = 'P.Q'
  call kxhier_adsfmtnam(name20, 6_c_int64_t, len(name20, c_size_t))
  call check(name20(1:6) == 'P$2EQ' // c_null_char, 'blank-padded name escaped within 6 characters')

  ! Keyed arrays of block B1: keys short and blank-padded.
  uitop = ads_ui_top()
  owner = ads_record(B1)
  key8 = 'NAME'
  call kxhier_arrayfilc(uitop, guard, owner, key8, 'first   ', texts, len(key8, c_size_t), 8_c_size_t, &
                        len(texts, c_size_t))
  call kxhier_arrayfilc(uitop, guard, owner, 'NAME', 'second', texts, 4_c_size_t, 6_c_size_t, len(texts, c_size_t))
  call check(ads_length(owner, texts // c_null_char) == 1, 'one text element')
  n = ads_text_at(owner, texts // c_null_char, 'NAME' // c_null_char, got, len(got, c_size_t))
  call check(n == 6 .and. got == 'second', 'text value replaced under NAME')
  x = 2.5d0
  call kxhier_arrayfil0(uitop, guard, owner, 'T       ', x, reals, 8_c_size_t, len(reals, c_size_t))
  x = 3.5d0
  call kxhier_arrayfil0(uitop, guard, owner, 'T', x, reals, 1_c_size_t, len(reals, c_size_t))
  call check(ads_length(owner, reals // c_null_char) == 1, 'one real element')
  call check(same(ads_real_at(owner, reals // c_null_char, 'T' // c_null_char), 3.5d0), 'real value set under T')
  arr64 = recs
  rec = 0
  call kxhier_arraygtf(uitop, guard, owner, 'K1      ', rec, arr64, cls, 8_c_size_t, len(arr64, c_size_t), &
                       len(cls, c_size_t))
  call check(rec /= 0, 'record made under K1')
  rec2 = 0
  call kxhier_arraygtf(uitop, guard, owner, 'K1', rec2, recs, cls, 2_c_size_t, len(recs, c_size_t), len(cls, c_size_t))
  call check(rec2 /= 0, 'K1 found again')
  call check(ads_length(owner, recs // c_null_char) == 1, 'nothing appended for K1')
  h = 0
  call kxhier_arraygtf(uitop, guard, zero, 'K2', h, recs, cls, 2_c_size_t, len(recs, c_size_t), len(cls, c_size_t))
  call check(h == 0, 'owner 0: nothing made')
  call kxhier_arrayfil0(uitop, guard, owner, 'T', x, texts, 1_c_size_t, len(texts, c_size_t))
  call check(ads_length(owner, texts // c_null_char) == 1, 'a scalar into a text array is refused')
  call afrelease(rec)
  call afrelease(rec2)

  ! Close, reopen, close again; the link's tops belong to us once closed.
  call kxhier_closeads()
  call ads_sync_counts(nin, nout, ndown)
  call check(ndown == 1, 'synchronizer shut down at close')
  call check(kxhier_getadstop(zero) == 0, 'closed')
  top2 = kxhier_getadstop(one)
  call check(top2 /= 0, 'reopened after close')
  call kxhier_closeads()
  call afrelease(top)
  call afrelease(top2)

  call check(ads_finish() == 1, 'every handle released')
  call finish('database link driven from Fortran: all checks passed')

contains

  ! A record handle answered by the link is the set-up record `which`; released.
  subroutine expect_record(handle, which, what)
    integer(c_int64_t), intent(in) :: handle
    integer(c_int32_t), intent(in) :: which
    character(len=*), intent(in) :: what
    integer(c_int64_t) :: held
    call check(ads_same(handle, which) == 1, what)
    held = handle
    if (held /= 0) call afrelease(held)
  end subroutine

end program
