# SPDX-License-Identifier: BSD-2-Clause
# The layers below the command print nothing and never end the process:
# no core or bch source writes to standard error (fprintf, fputs, fputc,
# fwrite, vfprintf or putc on stderr, perror, std::cerr, std::clog) or calls
# exit, _exit, _Exit, quick_exit or abort.  Their messages go to the
# reporter of core/report.h and their fatal failure to its callback, both
# owned by the command.  The one exception is the reporter's own default
# sink in core/report.cpp, for programs that installed no reporter.
#   cmake -DSOURCE_DIR=<dir holding core/ and bch/> -P core_prints_nothing.cmake
# Fails, naming every file and line, when a source does.
cmake_minimum_required(VERSION 3.20)
if(NOT DEFINED SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
file(GLOB files RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/core/*.h" "${SOURCE_DIR}/core/*.cpp"
     "${SOURCE_DIR}/bch/*.h" "${SOURCE_DIR}/bch/*.cpp")
if(NOT files)
  message(FATAL_ERROR "no core or bch files below ${SOURCE_DIR}")
endif()

# A call of one of the functions that end the process: the name not part of
# a longer one and not a member (".abort()", "->abort()", "x::abort()" other
# than std::), and not the name in a declaration of one's own ("void abort()").
set(ends_re "(^|[^A-Za-z0-9_.>:]|std::)(exit|_exit|_Exit|quick_exit|abort)[ \t]*\\(")
set(own_decl_re "(void|bool|int)[ \t]+(exit|_exit|_Exit|quick_exit|abort)[ \t]*\\(")
set(stderr_re "(^|[^A-Za-z0-9_])(stderr|perror[ \t]*\\(|std::cerr|std::clog)")

set(problems "")
foreach(f IN LISTS files)
  file(READ "${SOURCE_DIR}/${f}" text)
  # Comments and literals say what they like: drop block comments, then,
  # line by line, string and character literals and line comments.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  # CMake's lists split at semicolons, except inside brackets and after a
  # backslash: all three are set aside before the text becomes one line an
  # element.
  string(REPLACE "\\" "<backslash>" text "${text}")
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    string(REGEX REPLACE "<backslash>." "" code "${line}")
    string(REGEX REPLACE "\"[^\"]*\"" "\"\"" code "${code}")
    string(REGEX REPLACE "'[^']*'" "''" code "${code}")
    string(REGEX REPLACE "//.*" "" code "${code}")
    set(bad "")
    if(code MATCHES "${ends_re}" AND NOT code MATCHES "${own_decl_re}")
      set(bad "ends the process")
    elseif(code MATCHES "${stderr_re}" AND NOT f STREQUAL "core/report.cpp")
      set(bad "writes to standard error")
    endif()
    if(bad)
      string(REPLACE "<semicolon>" ";" shown "${line}")
      string(REPLACE "<open>" "[" shown "${shown}")
      string(REPLACE "<close>" "]" shown "${shown}")
      string(REPLACE "<backslash>" "\\" shown "${shown}")
      string(STRIP "${shown}" shown)
      string(APPEND problems "  ${f}:${n}: ${bad}: ${shown}\n")
    endif()
  endforeach()
endforeach()
if(problems)
  message(FATAL_ERROR "core and bch sources that print or end the process:\n${problems}")
endif()
list(LENGTH files count)
message(STATUS "${count} core and bch files, none prints or ends the process")
