# The warnings the project's own code is kept clean of. Partial aggregate initialisation is how
# the case tables are written (omitted fields take their defaults), so that one -Wextra check stays off.
function(pm_enable_warnings)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    add_compile_options(-Wall -Wextra -Wshadow -Wno-missing-field-initializers)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC 12 mistakes Asio's recycling allocator for coroutine frames as a mismatched delete.
      add_compile_options(-Wno-mismatched-new-delete)
    endif()
  endif()
endfunction()
