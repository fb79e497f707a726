! The EO entry points called the way the engine's Fortran code calls them: every
! argument by reference, hidden character lengths by value after the others.
program eo_forms
  use iso_c_binding
  implicit none
  interface
    subroutine vxs_reset() bind(C, name="vxs_reset")
    end subroutine
    subroutine dms_alloci(nwords, handle, idx) bind(C, name="DMS_ALLOCI")
      import :: c_int64_t
      integer(c_int64_t) :: nwords, handle, idx
    end subroutine
    function kxhier_gettopcntr_f() bind(C, name="KXHIER_GETTOPCNTR_F") result(r)
      import :: c_int64_t
      integer(c_int64_t) :: r
    end function
    function kxhier_addhier_f(parent, name, owner, cntr, namelen) &
        bind(C, name="KXHIER_ADDHIER_F") result(r)
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: parent, owner, cntr, r
      character(kind=c_char) :: name(*)
      integer(c_size_t), value :: namelen
    end function
    function kxhier_addblk_f(cntr, name, type, header, namelen) &
        bind(C, name="KXHIER_ADDBLK_F") result(r)
      import :: c_int64_t, c_char, c_size_t
      integer(c_int64_t) :: cntr, type, header, r
      character(kind=c_char) :: name(*)
      integer(c_size_t), value :: namelen
    end function
    function kxblkhdr_queryeostate_f(header) bind(C, name="KXBLKHDR_QUERYEOSTATE_F") result(r)
      import :: c_int64_t
      integer(c_int64_t) :: header, r
    end function
    function kxblkhdr_markaction_f(header, action, update) &
        bind(C, name="KXBLKHDR_MARKACTION_F") result(r)
      import :: c_int64_t
      integer(c_int64_t) :: header, action, update, r
    end function
    subroutine kxhier_cntrsetframe_f(cntr, frame) bind(C, name="KXHIER_CNTRSETFRAME_F")
      import :: c_int64_t
      integer(c_int64_t) :: cntr, frame
    end subroutine
    function kxhier_cntrgetframe_f(cntr) bind(C, name="KXHIER_CNTRGETFRAME_F") result(r)
      import :: c_int64_t
      integer(c_int64_t) :: cntr, r
    end function
    subroutine kxhier_resetsync_f(cntr, mode) bind(C, name="KXHIER_RESETSYNC_F")
      import :: c_int64_t
      integer(c_int64_t) :: cntr, mode
    end subroutine
    function kxblkhdr_external_feed(header) bind(C, name="KXBLKHDR_EXTERNAL_FEED") result(r)
      import :: c_int64_t
      integer(c_int64_t) :: header, r
    end function
    function kxblkhdr_is_spawn_blk(header) bind(C, name="KXBLKHDR_IS_SPAWN_BLK") result(r)
      import :: c_int64_t
      integer(c_int64_t) :: header, r
    end function
    subroutine kxhier_clearflags(object, kind) bind(C, name="KXHIER_CLEARFLAGS")
      import :: c_int64_t
      integer(c_int64_t) :: object, kind
    end subroutine
    subroutine kxhier_clearobjv(cntr) bind(C, name="KXHIER_CLEAROBJV")
      import :: c_int64_t
      integer(c_int64_t) :: cntr
    end subroutine
    function kxhier_cntreoupdate_f(cntr, block, level) bind(C, name="KXHIER_CNTREOUPDATE_F") result(r)
      import :: c_int64_t
      integer(c_int64_t) :: cntr, block, level, r
    end function
    function kxhier_cntreoupdateman_f(cntr, block, level, manual) &
        bind(C, name="KXHIER_CNTREOUPDATEMAN_F") result(r)
      import :: c_int64_t
      integer(c_int64_t) :: cntr, block, level, manual, r
    end function
    subroutine kxhier_queryeostatus_f(cntr, manual) bind(C, name="KXHIER_QUERYEOSTATUS_F")
      import :: c_int64_t
      integer(c_int64_t) :: cntr, manual
    end subroutine
    function kxhier_createobjective_f(cntr) bind(C, name="KXHIER_CREATEOBJECTIVE_F") result(r)
      import :: c_int64_t
      integer(c_int64_t) :: cntr, r
    end function
    subroutine kxglb_delete_f(object, kind) bind(C, name="KXGLB_DELETE_F")
      import :: c_int64_t
      integer(c_int64_t) :: object, kind
    end subroutine
  end interface

  integer(c_int64_t) :: top, sub, header, idx, rc, zero, one, four, six, eight, nine, m1
  integer(c_int64_t) :: nwords, ftype, frame, two, kind
  character(len=8) :: name

  call vxs_reset()
  zero = 0; one = 1; four = 4; six = 6; eight = 8; nine = 9; m1 = -1
  top = kxhier_gettopcntr_f()
  name = 'SUB'
  rc = kxhier_addhier_f(top, name, zero, sub, int(len(name), c_size_t))
  call check(rc == 0, 'add container')

  nwords = 64
  call dms_alloci(nwords, header, idx)
  name = 'F1'
  ftype = 8
  rc = kxhier_addblk_f(sub, name, ftype, header, int(len(name), c_size_t))
  call check(rc == 0, 'add block')

  call check(kxblkhdr_markaction_f(header, nine, zero) == 9, 'bad action')
  call check(kxblkhdr_markaction_f(header, four, zero) == 0, 'mark 4')
  call check(kxblkhdr_markaction_f(header, eight, one) == 0, 'mark 8')
  call check(kxblkhdr_queryeostate_f(header) == 16, 'state 16')
  call kxhier_resetsync_f(zero, zero)
  call check(kxblkhdr_queryeostate_f(header) == 2, 'reset to 2')
  call check(kxblkhdr_markaction_f(header, six, zero) == 0, 'mark 6')
  call check(kxblkhdr_queryeostate_f(header) == 0, 'state 0')

  frame = 77
  call kxhier_cntrsetframe_f(sub, frame)
  call check(kxhier_cntrgetframe_f(sub) == 77, 'frame')
  call check(kxhier_cntrgetframe_f(header) == 0, 'no frame on a block')

  call check(kxblkhdr_external_feed(header) == 1, 'external feed')
  call check(kxblkhdr_is_spawn_blk(header) == 0, 'not spawned')
  call kxhier_clearflags(header, eight)
  call kxhier_clearflags(sub, m1)
  call kxhier_clearobjv(sub)

  ! A manual update adds the block waiting to be added (state 2 after the reset);
  ! an automatic update of the block alone only reports it; a query follows.
  two = 2
  call check(kxblkhdr_markaction_f(header, eight, zero) == 0, 'mark 8 again')
  call kxhier_resetsync_f(zero, zero)
  call check(kxblkhdr_queryeostate_f(header) == 2, 'to be added')
  call check(kxhier_cntreoupdateman_f(sub, zero, one, one) == 0, 'manual update')
  call check(kxblkhdr_queryeostate_f(header) == 3, 'added: state 3')
  call check(kxhier_cntreoupdate_f(sub, header, one) == 0, 'block update')
  call check(kxblkhdr_queryeostate_f(header) == 3, 'still state 3')
  call check(kxhier_cntreoupdate_f(header, zero, one) == 2, 'not a container')
  call check(kxhier_cntreoupdate_f(zero, zero, two) == 0, 'tree update')
  call kxhier_queryeostatus_f(zero, one)
  call kxhier_queryeostatus_f(sub, zero)
  call check(kxhier_createobjective_f(header) == 2, 'objective on a block')
  kind = 99
  call kxglb_delete_f(zero, kind)
  print '(a)', 'eo_forms: all checks passed'

contains

  subroutine check(ok, what)
    logical, intent(in) :: ok
    character(len=*), intent(in) :: what
    if (.not. ok) then
      print '(2a)', 'eo_forms: failed: ', what
      error stop 1
    end if
  end subroutine

end program eo_forms
