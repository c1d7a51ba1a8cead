# SPDX-License-Identifier: BSD-2-Clause
# Installs the build into an empty scratch prefix, checks what landed there
# (programs, generated man pages naming this version, this prefix's
# documentation directory and the program's bin directory, the licence,
# the bash completion), runs the uninstall target and checks that the
# prefix is empty again.  The build tree's own manifest from an earlier
# real install is put back afterwards.
#   cmake -DBUILD_DIR=... -DSCRATCH=... -DVERSION=... -DBINDIR=... -P install_uninstall.cmake
foreach(v BUILD_DIR SCRATCH VERSION BINDIR)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
set(prefix "${SCRATCH}/prefix")
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${prefix}")

set(manifest "${BUILD_DIR}/install_manifest.txt")
set(saved "${SCRATCH}/manifest.saved")
foreach(f install_manifest.txt install_prefix.txt)
  if(EXISTS "${BUILD_DIR}/${f}")
    file(COPY_FILE "${BUILD_DIR}/${f}" "${SCRATCH}/${f}.saved")
  endif()
endforeach()

set(failure "")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  set(failure "install failed: ${err}")
endif()

if(failure STREQUAL "")
  foreach(f bin/ulvar bin/ulvar-archratio share/man/man1/ulvar.1 share/man/man1/ulvar-archratio.1
            share/doc/ulvar/LICENSE share/doc/ulvar/format.md share/doc/ulvar/README.md
            share/bash-completion/completions/ulvar)
    if(NOT EXISTS "${prefix}/${f}")
      string(APPEND failure "not installed: ${f}\n")
    endif()
  endforeach()
  foreach(page ulvar.1 ulvar-archratio.1)
    file(READ "${prefix}/share/man/man1/${page}" text)
    if(text MATCHES "@[A-Z_]+@")
      string(APPEND failure "${page}: placeholder left: ${CMAKE_MATCH_0}\n")
    endif()
    string(FIND "${text}" "\"ulvar ${VERSION}\"" at)
    if(at LESS 0)
      string(APPEND failure "${page}: no version ${VERSION} in the title\n")
    endif()
  endforeach()
  file(READ "${prefix}/share/man/man1/ulvar.1" text)
  string(FIND "${text}" "${prefix}/share/doc/ulvar" at)
  if(at LESS 0)
    string(APPEND failure "ulvar.1 does not name ${prefix}/share/doc/ulvar\n")
  endif()
  # The install location "ulvar ratio" searches is the one built into the
  # program, named as the build tree's page names it.
  string(FIND "${text}" "install location\n.RB ( ${BINDIR} )" at)
  if(at LESS 0)
    string(APPEND failure "ulvar.1 does not name the bin directory ${BINDIR}\n")
  endif()
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target uninstall
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  string(APPEND failure "uninstall failed: ${out}${err}\n")
endif()
file(GLOB_RECURSE left LIST_DIRECTORIES true "${prefix}/*")
if(left)
  string(REPLACE ";" "\n  " left "${left}")
  string(APPEND failure "left behind after uninstall:\n  ${left}\n")
endif()

foreach(f install_manifest.txt install_prefix.txt)
  if(EXISTS "${SCRATCH}/${f}.saved")
    file(COPY_FILE "${SCRATCH}/${f}.saved" "${BUILD_DIR}/${f}")
  endif()
endforeach()
file(REMOVE_RECURSE "${SCRATCH}")
if(NOT failure STREQUAL "")
  message(FATAL_ERROR "${failure}")
endif()
