# pelvane_link_cxx_runtime_statically(target): links the C++ runtime (libstdc++, libgcc) into the
# target instead of loading it beside it. Loading the shared libstdc++ costs a short-lived
# program as much as all the rest of its start-up (mapping and relocating 2 MB, building its
# locale); libDllPelvane.so.1 and pelvanectl call only a few of its functions, and neither lets a
# C++ object or exception cross its boundary (the library's interface is C, its symbols local),
# so the copy inside each stays private. Sanitizer builds keep the shared runtime: their own
# operator new and delete must win over the runtime's.
function(pelvane_link_cxx_runtime_statically target)
    if(NOT PELVANE_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endfunction()
