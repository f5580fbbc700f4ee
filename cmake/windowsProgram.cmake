# tarnwick_windows_program(NAME SOURCES... [GUI] [LIBS libraries...]
#                          [OUTPUT_NAME name])
# One small Windows program of the tests or the demo: the project's
# warnings, a wide wmain, the common and installer headers (owners, tool
# support), and, with GUI, the GUI subsystem so that it opens no console.
function(tarnwick_windows_program name)
  cmake_parse_arguments(PARSE_ARGV 1 _program "GUI" "OUTPUT_NAME" "LIBS")
  add_executable(${name} ${_program_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_include_directories(${name} PRIVATE
    ${PROJECT_SOURCE_DIR}/native/common ${PROJECT_SOURCE_DIR}/native/installer)
  target_link_libraries(${name} PRIVATE ${_program_LIBS})
  target_link_options(${name} PRIVATE -municode)
  if(_program_GUI)
    target_link_options(${name} PRIVATE -mwindows)
  endif()
  if(_program_OUTPUT_NAME)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${_program_OUTPUT_NAME})
  endif()
endfunction()
