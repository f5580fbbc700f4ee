# Delay-loaded DLLs. A setup is run from the Downloads folder, where any web
# page can drop files, and Windows looks for a DLL that is not one of its
# KnownDLLs in the program's own folder first. So the programs import at
# load time only from KnownDLLs, which Windows always maps from System32;
# every other DLL is loaded on its first call, after wmain has limited the
# search to System32 (SetDefaultDllDirectories).
#
# Each delay-import library is made from a small .def file under
# cmake/delayload/ that names the functions the setup calls; a function
# missing there fails the link instead of slipping into the import table.
find_program(TARNWICK_DLLTOOL ${TARNWICK_TRIPLE}-dlltool REQUIRED)
find_program(TARNWICK_OBJDUMP ${TARNWICK_TRIPLE}-objdump REQUIRED)

function(tarnwick_delay_library name)
  set(_def ${PROJECT_SOURCE_DIR}/cmake/delayload/${name}.def)
  set(_lib ${CMAKE_BINARY_DIR}/delayload/lib${name}_delay.a)
  add_custom_command(
    OUTPUT ${_lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/delayload
    COMMAND ${TARNWICK_DLLTOOL} -k --input-def ${_def} --output-delaylib ${_lib}
    DEPENDS ${_def}
    COMMENT "Delay-import library for ${name}.dll"
    VERBATIM)
  add_custom_target(delay_${name} DEPENDS ${_lib})
  add_library(delay::${name} STATIC IMPORTED GLOBAL)
  set_target_properties(delay::${name} PROPERTIES IMPORTED_LOCATION ${_lib})
  add_dependencies(delay::${name} delay_${name})
  # The linker drops the jump stub of an import-library member when only
  # its import pointer is used; in a delay-import library that pointer
  # starts out at the stub, so every stub is asked for by name.
  file(STRINGS ${_def} _exports REGEX "^[A-Za-z_][A-Za-z0-9_]*@[0-9]+$")
  set(_keep "")
  foreach(_export ${_exports})
    list(APPEND _keep "LINKER:-u,_${_export}")
  endforeach()
  set_target_properties(delay::${name} PROPERTIES INTERFACE_LINK_OPTIONS "${_keep}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_def})
endfunction()

foreach(_dll winhttp bcrypt crypt32 rstrtmgr comctl32)
  tarnwick_delay_library(${_dll})
endforeach()

# The DLLs that Windows maps from System32 whatever the folder a program
# runs from (the KnownDLLs): the only ones a program of ours may import at
# load time.
set(TARNWICK_KNOWN_DLLS
  advapi32 clbcatq combase comdlg32 coml2 gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
  normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32
  wldap32 ws2_32)

# Fails the build when the executable imports a DLL outside that list at
# load time.
function(tarnwick_check_imports target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${TARNWICK_OBJDUMP} -DEXECUTABLE=$<TARGET_FILE:${target}>
            "-DALLOWED=${TARNWICK_KNOWN_DLLS}" -P ${PROJECT_SOURCE_DIR}/cmake/checkImports.cmake
    VERBATIM)
endfunction()
