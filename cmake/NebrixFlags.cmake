# SPDX-License-Identifier: Apache-2.0
# Warnings and sanitizers for every target in the tree.
add_compile_options(-Wall -Wextra -Wno-format-zero-length)
# Reports name source files relative to the project, not the build machine's folders.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(NEBRIX_WERROR)
  add_compile_options(-Werror)
endif()
if(NEBRIX_SANITIZE)
  add_compile_options(-fsanitize=${NEBRIX_SANITIZE} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${NEBRIX_SANITIZE})
  if(NEBRIX_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()
if(NEBRIX_FUZZ)
  # Fuzzer builds instrument the whole library; the targets themselves link -fsanitize=fuzzer.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()
