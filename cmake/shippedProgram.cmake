# The two programs that ship, TarnwickSetup.exe and Uninstall.exe, are linked
# with link-time optimisation: the linker's --gc-sections alone cannot drop a
# function that an unwind table names (the PE linker script keeps every
# .eh_frame whole), so unused code goes only when the compiler sees the whole
# program. Their objects carry the compiler's intermediate code beside their
# machine code (fat LTO objects), so that the unit tests and the test tools,
# which link the same library, link the machine code as it is and need no
# whole-program step of their own.
#
#   tarnwick_lto_objects(TARGET)   compile TARGET's sources for both
#   tarnwick_lto_link(TARGET)      link TARGET, a shipped program, as a whole
#
# Every other program links without the linker plugin: with it, a plain link
# of fat objects still takes their intermediate code, and its one-definition
# sections then clash with the test code's own copies of the same inline
# functions ("multiple definition of typeinfo for std::runtime_error").
#
# GCC 12's link-time step for MinGW fails with an internal error in
# binds_to_current_def_p when it splits the program into partitions; one
# partition avoids it (and costs a few seconds of serial link time).
add_link_options(-fno-use-linker-plugin)

function(tarnwick_lto_objects target)
  target_compile_options(${target} PRIVATE -flto -ffat-lto-objects)
endfunction()

function(tarnwick_lto_link target)
  tarnwick_lto_objects(${target})
  target_link_options(${target} PRIVATE -fuse-linker-plugin -flto -flto-partition=one)
endfunction()
