! A Fortran caller of the class-method wrappers: one wrapper of each signature
! shape through the generated interfaces (api/acp_wrappers.inc): record and
! text arguments, a logical and a record argument with a text result, an integer
! and reals, integer, flag and real results, a record result, and bad handles.
program af_wrappers
  use, intrinsic :: iso_c_binding
  use af_check
  implicit none
  include 'api/fortran/acp_fortran.inc'
  include 'api/acp_wrappers.inc'
  ! The test's own helpers (af_wrappers_support.cpp).
  interface
    subroutine afw_answer_text(guid, text) bind(C, name="afw_answer_text")
      import :: c_char
      character(kind=c_char) :: guid(*), text(*)
    end subroutine
    subroutine afw_last_args(line, lline) bind(C, name="afw_last_args")
      import :: c_char, c_size_t
      character(kind=c_char) :: line(*)
      integer(c_size_t), value :: lline
    end subroutine
    integer(c_int32_t) function afw_method_calls() bind(C, name="afw_method_calls")
      import :: c_int32_t
    end function
    integer(c_int64_t) function afw_record_references() bind(C, name="afw_record_references")
      import :: c_int64_t
    end function
  end interface

  character(len=*), parameter :: cls = '9D89EB47-491E-46D2-972E-6F78C9F34042'
  character(len=*), parameter :: ports = '5d114378-29a9-4128-83c5-1f7a76514bb2'
  integer(c_int32_t) :: hr, calls
  integer(c_int64_t) :: mgr, top, sheet, block, stream, root, sync, none, live
  character(len=60) :: args
  character(len=12) :: res
  character(len=40) :: g1, g2
  logical(c_bool) :: flag

  hr = afinitialize()
  call check(hr == 0 .or. hr == 1, 'AFINITIALIZE answers S_OK or S_FALSE')
  mgr = afgetmanager()
  top = afmgrcreatedatabase(mgr, 'wrappers', 8_c_size_t)
  sheet = aftopcreaterecord(top, cls, len(cls, c_size_t))
  block = aftopcreaterecord(top, cls, len(cls, c_size_t))
  stream = aftopcreaterecord(top, cls, len(cls, c_size_t))
  none = 0

  ! A record argument and a text argument whose trailing blanks are trimmed.
  call afflowsheetaddblock(sheet, block, 'B1      ', 8_c_size_t)
  call afw_last_args(args, len(args, c_size_t))
  call check(args == 'rec|B1', 'AFFLOWSHEETADDBLOCK sends the block and the trimmed name')
  call afflowsheetaddblock(sheet, none, '  B2', 4_c_size_t)
  call afw_last_args(args, len(args, c_size_t))
  call check(args == 'none|  B2', 'a null block handle goes as no record; leading blanks stay')

  ! A text result (buffer and length first), a logical and a record argument.
  call afw_answer_text(ports // c_null_char, 'IN,OUT' // c_null_char)
  flag = .true.
  call afblocklistavailableports(res, len(res, c_size_t), block, flag, stream)
  call check(res == 'IN,OUT', 'AFBLOCKLISTAVAILABLEPORTS answers the text blank-padded')
  call afw_last_args(args, len(args, c_size_t))
  call check(args == 'BOOL 1|rec', 'the logical goes as 1, the stream as a record')
  flag = .false.
  call afblocklistavailableports(res, 3_c_size_t, block, flag, none)
  call check(res(1:3) == 'IN,' .and. res(4:) == 'OUT', 'a 3-character result gets the first 3 characters only')
  call afw_last_args(args, len(args, c_size_t))
  call check(args == 'BOOL 0|none', 'false goes as 0, a null stream as no record')
  res = 'unchanged'
  calls = afw_method_calls()
  call afblocklistavailableports(res, len(res, c_size_t), none, flag, stream)
  call check(res == ' ', 'a bad handle gives an all-blank result')
  call check(afw_method_calls() == calls, 'a bad handle calls nothing')

  ! A 32-bit integer and 64-bit reals.
  call afpumpcurvesetvaluesinpoint(block, 2_c_int32_t, 1.5_c_double, 2.5_c_double, -3.5_c_double)
  call afw_last_args(args, len(args, c_size_t))
  call check(args == 'I4 2|R8 1.500000|R8 2.500000|R8 -3.500000', 'AFPUMPCURVESETVALUESINPOINT sends int and reals')

  ! Integer and flag results: the missing values when nothing is answered or the handle is bad.
  call check(afblockcountinlets(block, 'IN', 2_c_size_t) == 99999999_c_int64_t, 'no count answers 99999999')
  call check(afblockcountinlets(none, 'IN', 2_c_size_t) == 99999999_c_int64_t, 'a bad handle answers 99999999')
  call check(afbasecancastto(top, 'AcpBlock', 8_c_size_t) == 0, 'a top handle is no record handle: false')
  call check(same(afunitconversionconvertto(block, 2.5_c_double), 1.0e38_c_double), 'no conversion answers 1e38')
  call check(same(afunitconversionconvertto(none, 2.5_c_double), 1.0e38_c_double), 'a bad handle answers 1e38')
  call afw_last_args(args, len(args, c_size_t))
  call check(args == 'R8 2.500000', 'the real goes as it is')

  ! A record result: the database's synchronizer, a new handle each time.
  root = aftoptoprecord(top)
  sync = aftoprecordgetsynchronizer(root, 'ENGINE', 'GUI ', 6_c_size_t, 4_c_size_t)
  call check(sync /= 0, 'AFTOPRECORDGETSYNCHRONIZER gives a handle')
  call afw_last_args(args, len(args, c_size_t))
  call check(args == 'ENGINE|GUI', 'the two texts go in their order, each with its own length')
  call afsynchronizersyncin(sync)
  live = afw_record_references()
  none = aftoprecordgetsynchronizer(root, 'ENGINE', 'GUI', 6_c_size_t, 3_c_size_t)
  call afguid(g1, len(g1, c_size_t), sync)
  call afguid(g2, len(g2, c_size_t), none)
  call check(none /= sync .and. g1 == g2 .and. len_trim(g1) == 36, 'two handles on the one synchronizer record')
  call afrelease(none)
  none = 0
  call check(afw_record_references() == live, 'releasing the second handle gives back its reference')
  call check(aftoprecordgetsynchronizer(top, 'ENGINE', 'GUI', 6_c_size_t, 3_c_size_t) == 0, &
             'a top handle in place of the root record gives 0')

  call afrelease(sync)
  call afrelease(root)
  call afrelease(stream)
  call afrelease(block)
  call afrelease(sheet)
  call afrelease(top)
  call afrelease(mgr)
  call finish('af_wrappers passed')
end program
