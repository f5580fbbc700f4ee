cmake_minimum_required(VERSION 3.25)
# cmake -DOBJDUMP=... -DEXECUTABLE=... -DALLOWED="a;b;c" -P checkImports.cmake
# Fails when the executable's import table (the DLLs Windows loads before
# the program's first instruction) names a DLL that is not in ALLOWED.
# Delay imports are listed apart by objdump and are not load-time imports.
execute_process(COMMAND ${OBJDUMP} -p ${EXECUTABLE} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXECUTABLE} failed")
endif()
string(FIND "${dump}" "The Import Tables" start)
if(start EQUAL -1)
  message(FATAL_ERROR "no import table in ${EXECUTABLE}")
endif()
string(SUBSTRING "${dump}" ${start} -1 imports)
# The load-time table ends where the delay-import table or the next section
# of the dump begins.
foreach(marker "The Delay Import Tables" "\nThe Export Tables" "\nPE File Base Relocations"
        "\nThe Function Table" "\nThere is a debug directory")
  string(FIND "${imports}" "${marker}" end)
  if(NOT end EQUAL -1)
    string(SUBSTRING "${imports}" 0 ${end} imports)
  endif()
endforeach()
string(REGEX MATCHALL "DLL Name: [^\n]+" names "${imports}")
set(refused "")
set(seen "")
foreach(line ${names})
  string(REGEX REPLACE "DLL Name: " "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  string(REGEX REPLACE "\\.dll$" "" stem "${dll}")
  list(APPEND seen ${dll})
  if(NOT stem IN_LIST ALLOWED)
    list(APPEND refused ${dll})
  endif()
endforeach()
if(refused)
  message(FATAL_ERROR "${EXECUTABLE} imports at load time from DLLs that Windows may find "
                      "beside it: ${refused}. Delay-load them (cmake/delayLoad.cmake).")
endif()
list(JOIN seen ", " seen)
message(STATUS "load-time imports of ${EXECUTABLE}: ${seen}")
