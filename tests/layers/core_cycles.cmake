# SPDX-License-Identifier: BSD-2-Clause
# The core has an order in which every file can be read: no circle of
# includes among its modules.  A module is a header and the source of the
# same name (core/foo.h and core/foo.cpp), so a source that includes a
# header whose own source includes the first one's header is a circle too,
# as is one through the calls those includes make possible.  Also no
# umbrella: no header of the core or of the layers above it (cli/, repair/)
# that only includes two or more core headers and declares nothing of its
# own, so that every file names the core headers it uses.
#   cmake -DCORE_DIR=<dir holding the core/ files> -P core_cycles.cmake
# Fails, naming the modules of every circle and every umbrella, when there
# is one.
cmake_minimum_required(VERSION 3.20)  # IN_LIST, while(TRUE)
if(NOT DEFINED CORE_DIR)
  message(FATAL_ERROR "CORE_DIR is not set")
endif()
file(GLOB files RELATIVE "${CORE_DIR}/core" "${CORE_DIR}/core/*.h" "${CORE_DIR}/core/*.cpp")
if(NOT files)
  message(FATAL_ERROR "no core files below ${CORE_DIR}")
endif()

# An umbrella is what is left of a header once its comments, its
# preprocessor lines and its blanks are gone: nothing, while it includes
# at least two core headers.
set(umbrellas "")
file(GLOB headers RELATIVE "${CORE_DIR}" "${CORE_DIR}/core/*.h" "${CORE_DIR}/cli/*.h" "${CORE_DIR}/repair/*.h")
foreach(h IN LISTS headers)
  file(READ "${CORE_DIR}/${h}" text)
  string(REGEX MATCHALL "#[ \t]*include[ \t]*\"core/" core_includes "${text}")
  list(LENGTH core_includes n_core)
  if(n_core LESS 2)
    continue()
  endif()
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "//[^\n]*" "" text "${text}")
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
  string(STRIP "${text}" text)
  if(text STREQUAL "")
    list(APPEND umbrellas "${h}")
  endif()
endforeach()

set(modules "")
foreach(f IN LISTS files)
  get_filename_component(m "${f}" NAME_WE)
  list(APPEND modules "${m}")
  file(STRINGS "${CORE_DIR}/core/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"core/")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"core/([^\".]+)\\.h\".*" "\\1" to "${line}")
    if(NOT to STREQUAL m)
      list(APPEND "uses_${m}" "${to}")
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES modules)
set(problems "")
if(umbrellas)
  list(JOIN umbrellas ", " u)
  string(APPEND problems "umbrella headers, which only include core headers (include the headers used instead): ${u}\n")
endif()

# Peel off, again and again, the modules that use none of those still left:
# what cannot be peeled lies on a circle or above one.
set(left ${modules})
while(TRUE)
  set(peeled "")
  foreach(m IN LISTS left)
    set(blocked FALSE)
    foreach(to IN LISTS "uses_${m}")
      if(to IN_LIST left)
        set(blocked TRUE)
        break()
      endif()
    endforeach()
    if(NOT blocked)
      list(APPEND peeled "${m}")
    endif()
  endforeach()
  if(NOT peeled)
    break()
  endif()
  list(REMOVE_ITEM left ${peeled})
endwhile()

if(left)
  set(ties "")
  foreach(m IN LISTS left)
    foreach(to IN LISTS "uses_${m}")
      if(to IN_LIST left)
        string(APPEND ties "  ${m} -> ${to}\n")
      endif()
    endforeach()
  endforeach()
  string(APPEND problems "modules of the core on a circle of includes, or standing on one (module -> what it includes):\n${ties}")
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
list(LENGTH modules n)
message(STATUS "${n} core modules, no circle among them")
