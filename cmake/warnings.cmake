# Every target of ours links this for the project's warning set.
add_library(tarvel_warnings INTERFACE)
target_compile_options(tarvel_warnings INTERFACE -Wall -Wextra)
