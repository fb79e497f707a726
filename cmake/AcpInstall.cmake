# Installation: `cmake --install <build> --prefix <dir>` lays out, with <lib> the
# library folder of the platform's layout (lib, lib64, lib/x86_64-linux-gnu):
#   include/acp/...           the public headers, generated record headers included, under the
#                             same paths the sources use ("records/flowsheet/blocks.h", "api/c/acp_c.h")
#   <lib>/libacp.so.1         the system (libacp.so the link a program is linked through),
#                             with the stand-in libraries beside it (COM subset,
#                             in-memory database, engine services and the sibling libraries
#                             that the EO work finds by name in the same folder)
#   <lib>/acp_com.classes     the class table: the COM subset loads the database from it
#                             when a program asks for its class (relative names, so the
#                             installed tree can move)
#   <lib>/cmake/Acp/          AcpConfig.cmake, its version file and the imported targets
#                             Acp::acp, Acp::com, Acp::adb, Acp::vxstore, Acp::vxsolve,
#                             Acp::vxsibling_script
#   <lib>/pkgconfig/acp.pc
# The build folder itself holds no package: the files written for the install lie in
# CMakeFiles/AcpPackage/, where find_package does not look.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ACP_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/acp)
set(ACP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Acp)

# The installed libraries find each other in their own folder.
set(_acp_installed acp acp_com acp_adb vxstore vxsolve vxsibling_script)
set(_acp_siblings sibling_vxsync sibling_vxmodel sibling_vxunits sibling_vxtwin)
foreach(t ${_acp_installed} ${_acp_siblings})
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
endforeach()
# The libraries that programs and libraries link carry a versioned name and SONAME
# (libacp.so.1 -> libacp.so.1.0.0, with libacp.so the link a program is linked
# through); the sibling libraries, found by name at run time and never linked, keep
# their plain names.
foreach(t ${_acp_installed})
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endif()
endforeach()
set_target_properties(acp PROPERTIES EXPORT_NAME acp)
set_target_properties(acp_com PROPERTIES EXPORT_NAME com)
set_target_properties(acp_adb PROPERTIES EXPORT_NAME adb)
set_target_properties(vxstore PROPERTIES EXPORT_NAME vxstore)
# Each target whose headers are installed names the include folder, as it names the
# source tree in a build that takes this project in (Acp::adb has it through
# Acp::com): a program that links Acp::com alone finds "platform/com/com.h" and
# "platform/adb_api/adb_interfaces.h" either way.
foreach(t acp acp_com vxstore)
  target_include_directories(${t} INTERFACE $<INSTALL_INTERFACE:${ACP_INSTALL_INCLUDEDIR}>)
endforeach()

# The include folder is each target's once, from its INSTALL_INTERFACE above.
install(TARGETS ${_acp_installed} EXPORT AcpTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The sibling libraries are looked up by name at run time, never linked by callers,
# and need no imported targets (vxsolve, whose event callback the system imports, is
# in the export set above for that reason alone, with the script library it uses).
foreach(t ${_acp_siblings})
  if(TARGET ${t})
    install(TARGETS ${t} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

# Public headers: everything a caller's translation unit reaches from the record
# classes, the flat interfaces and the hierarchy interface. Internal headers of the
# folders stay out: *_internal.h, those listed in cmake/internal_headers.txt, and the
# handle and value helpers of the C interface. Each compiles alone as C++20 with
# -Wpedantic; a fragment that only another header includes is named *.inc. Those
# that C callers include (cmake/c_headers.txt) compile as C.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/internal_headers.txt _acp_internal_headers REGEX "^[^#]")
foreach(h ${_acp_internal_headers})
  if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${h})
    message(FATAL_ERROR "cmake/internal_headers.txt names ${h}, which is not in the source tree")
  endif()
endforeach()
foreach(dir core collections records/core)
  file(GLOB _acp_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${dir}/*.h)
  list(FILTER _acp_headers EXCLUDE REGEX "_internal\\.h$")
  list(REMOVE_ITEM _acp_headers ${_acp_internal_headers})
  list(TRANSFORM _acp_headers PREPEND ${PROJECT_SOURCE_DIR}/)
  install(FILES ${_acp_headers} DESTINATION ${ACP_INSTALL_INCLUDEDIR}/${dir})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/api/c/acp_c.h DESTINATION ${ACP_INSTALL_INCLUDEDIR}/api/c)
install(FILES ${PROJECT_SOURCE_DIR}/api/fortran/acp_fortran.h ${PROJECT_SOURCE_DIR}/api/fortran/acp_fortran.inc
        DESTINATION ${ACP_INSTALL_INCLUDEDIR}/api/fortran)
install(FILES ${PROJECT_SOURCE_DIR}/hierarchy/kxhier.h ${PROJECT_SOURCE_DIR}/hierarchy/kxhierupd.h
              ${PROJECT_SOURCE_DIR}/hierarchy/kxhier_ads.h ${PROJECT_SOURCE_DIR}/hierarchy/kxhier_ads.inc
        DESTINATION ${ACP_INSTALL_INCLUDEDIR}/hierarchy)
install(FILES ${PROJECT_SOURCE_DIR}/platform/com/com.h ${PROJECT_SOURCE_DIR}/platform/com/com_init.h
        DESTINATION ${ACP_INSTALL_INCLUDEDIR}/platform/com)
install(FILES ${PROJECT_SOURCE_DIR}/platform/adb_api/adb_interfaces.h DESTINATION ${ACP_INSTALL_INCLUDEDIR}/platform/adb_api)
# The engine's data-management services: a program that plays the engine names the
# database in the file-names block and makes block headers in the heap through it.
install(FILES ${PROJECT_SOURCE_DIR}/platform/engine/vxstore.h DESTINATION ${ACP_INSTALL_INCLUDEDIR}/platform/engine)
# Generated headers (record classes, flat wrappers, collections) and the fragments
# that the collection headers include (*.inc), as they lie in the build tree.
# api/wrappers/ holds the wrappers' sources only: it is not installed, not even empty.
install(DIRECTORY ${ACP_GENERATED_DIR}/ DESTINATION ${ACP_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h" PATTERN "*.inc" REGEX "/api/wrappers$" EXCLUDE)

# The class table, beside libacp_com.so that reads it (platform/com/com_class_table.cpp):
# the build's own, of the configuration installed, named after that library.
install(FILES $<TARGET_FILE_DIR:acp_com>/$<TARGET_FILE_BASE_NAME:acp_com>.classes
        DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(_acp_package ${PROJECT_BINARY_DIR}/CMakeFiles/AcpPackage)
install(EXPORT AcpTargets NAMESPACE Acp:: DESTINATION ${ACP_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/AcpConfig.cmake.in
  ${_acp_package}/AcpConfig.cmake INSTALL_DESTINATION ${ACP_INSTALL_CMAKEDIR})
write_basic_package_version_file(${_acp_package}/AcpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${_acp_package}/AcpConfig.cmake ${_acp_package}/AcpConfigVersion.cmake
        DESTINATION ${ACP_INSTALL_CMAKEDIR})

# acp.pc finds the prefix from its own folder, <lib>/pkgconfig, so that the installed
# tree can move: one step up for each part of the library folder's name and one for
# pkgconfig/ (lib/x86_64-linux-gnu/pkgconfig is three below the prefix). A folder
# given as an absolute path is written as it stands.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ACP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ACP_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  cmake_path(SET _acp_pc_dir NORMALIZE "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  string(REGEX REPLACE "/+$" "" _acp_pc_dir "${_acp_pc_dir}")
  string(REGEX REPLACE "[^/]+" ".." _acp_pc_up "${_acp_pc_dir}")
  set(ACP_PC_PREFIX "\${pcfiledir}/${_acp_pc_up}")
  set(ACP_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ACP_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/acp")
else()
  set(ACP_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}/acp")
endif()
# The libraries are named as the build names them (-lacpd where a project gives its
# Debug libraries the postfix d): the file is written for each configuration.
set(ACP_PC_LIBS)
foreach(t acp acp_com vxstore)
  string(APPEND ACP_PC_LIBS " -l$<TARGET_LINKER_FILE_BASE_NAME:${t}>")
endforeach()
string(STRIP "${ACP_PC_LIBS}" ACP_PC_LIBS)
configure_file(${PROJECT_SOURCE_DIR}/cmake/acp.pc.in ${_acp_package}/acp.pc.in @ONLY)
file(GENERATE OUTPUT ${_acp_package}/pc-$<CONFIG>/acp.pc INPUT ${_acp_package}/acp.pc.in)
# One acp.pc serves every configuration installed in a prefix: it is the one of the
# configuration installed last. The installed file is removed first, so that it is
# always copied: an install skips a file whose time is that of the one it would copy,
# and a multi-config generator writes each configuration's file in the same second.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(_acp_pc_installed "${CMAKE_INSTALL_LIBDIR}/pkgconfig/acp.pc")
else()
  set(_acp_pc_installed "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/acp.pc")
endif()
install(CODE "file(REMOVE \"\$ENV{DESTDIR}${_acp_pc_installed}\")")
install(FILES ${_acp_package}/pc-$<CONFIG>/acp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
