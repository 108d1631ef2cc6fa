# Every target of ours links this for the project's warning set.
add_library(tarvel_warnings INTERFACE)
target_compile_options(tarvel_warnings INTERFACE -Wall -Wextra
  # g++ 12 takes Asio's coroutine frames, allocated and freed by the frame's own operators,
  # for mismatched new and delete.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
