# Authenticode signing of the two executables that reach players.
#
# TARNWICK_SIGN_COMMAND names the command that signs a Windows executable in
# place, given the file's path as its last argument: a CMake list, the
# program first, then its own arguments, for example
#   -DTARNWICK_SIGN_COMMAND=/path/to/sign-exe.sh
#   "-DTARNWICK_SIGN_COMMAND=tools/tarnwick-release;sign-exe;--pkcs12;cert.p12;--password-env;SIGN_PASSWORD"
# Empty (the default): nothing is signed, and a build needs no certificate.
#
# The uninstaller is signed right after its link, before the setup's
# resource script takes it in as RCDATA 101, so the Uninstall.exe that an
# install writes carries its own signature; the setup is signed after its
# own link. Linking strips the executables, so nothing changes them after
# the signature. A signing command that fails fails the build, and the
# unsigned file is deleted with it, so the next build signs again.
set(TARNWICK_SIGN_COMMAND "" CACHE STRING
    "Command that signs an executable in place, its path appended (a CMake list); empty: no signing")

if(TARNWICK_SIGN_COMMAND)
  list(GET TARNWICK_SIGN_COMMAND 0 _signProgram)
  if(IS_ABSOLUTE "${_signProgram}")
    if(NOT EXISTS "${_signProgram}" OR IS_DIRECTORY "${_signProgram}")
      message(FATAL_ERROR "TARNWICK_SIGN_COMMAND: ${_signProgram} does not exist")
    endif()
  else()
    get_filename_component(_signInSource "${PROJECT_SOURCE_DIR}/${_signProgram}" ABSOLUTE)
    if(EXISTS "${_signInSource}" AND NOT IS_DIRECTORY "${_signInSource}")
      # A path relative to the source tree, such as tools/tarnwick-release.
      list(REMOVE_AT TARNWICK_SIGN_COMMAND 0)
      list(PREPEND TARNWICK_SIGN_COMMAND "${_signInSource}")
    else()
      find_program(_signFound "${_signProgram}" NO_CACHE)
      if(NOT _signFound)
        message(FATAL_ERROR "TARNWICK_SIGN_COMMAND: ${_signProgram} not found")
      endif()
    endif()
  endif()
  message(STATUS "Signing the setup and the uninstaller with: ${_signProgram}")
endif()

# Signs TARGET's file with TARNWICK_SIGN_COMMAND right after each link.
function(tarnwick_sign_after_link target)
  if(TARNWICK_SIGN_COMMAND)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${TARNWICK_SIGN_COMMAND} $<TARGET_FILE:${target}>
      COMMENT "Signing ${target}"
      VERBATIM)
  endif()
endfunction()
