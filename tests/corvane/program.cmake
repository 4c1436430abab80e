# The corvane program end to end: fake Administrator and broker peers, the simulated Tarvex.
foreach(group data startup listener reconnect)
  kestrom_pytest(corvane_program_${group} PATH ${CMAKE_CURRENT_LIST_DIR}/test_corvane_${group}.py)
endforeach()
# Each control case starts a whole station: the cases of a link that ends run as a test of their own.
kestrom_pytest(corvane_program_control PATH ${CMAKE_CURRENT_LIST_DIR}/test_corvane_control.py PARTS link)

kestrom_gtest(corvane_pipes_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/PipesTest.cpp LIBS kestrom_corvane_pipes)

# The audio pipe against a broker peer, with a stand-in encoder; PDUs decoded by the independent decoder.
add_executable(corvane_audio_pipe_driver ${CMAKE_CURRENT_LIST_DIR}/AudioPipeDriver.cpp)
target_link_libraries(corvane_audio_pipe_driver PRIVATE kestrom_options kestrom_corvane_pipes)
set_target_properties(corvane_audio_pipe_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests/bin)
kestrom_pytest(corvane_audio_pipe PATH ${CMAKE_CURRENT_LIST_DIR}/test_corvane_audio_pipe.py
  ENV CORVANE_AUDIO_PIPE_DRIVER=$<TARGET_FILE:corvane_audio_pipe_driver>)
kestrom_gtest(corvane_audio_pipe_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/AudioPipeTest.cpp
  LIBS kestrom_corvane_pipes)
