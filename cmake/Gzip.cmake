# Compressed files as Debian ships them (gzip -9n: the best ratio, no name or time stamp).

# pelvane_gzip(INPUT OUTPUT): OUTPUT is INPUT compressed, remade whenever INPUT changes.
function(pelvane_gzip input output)
    add_custom_command(OUTPUT ${output}
        COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${input} ${output}
        DEPENDS ${input}
        VERBATIM)
endfunction()
