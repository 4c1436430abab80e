# Raw data block writer, transports and resampler of the encoder core; the decoders are Debian's
# faad and ffmpeg (installed by scripts/setup).
kestrom_gtest(encoder_core_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RawDataBlockTest.cpp ${CMAKE_CURRENT_LIST_DIR}/LatmTest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/ResamplerTest.cpp
  LIBS kestrom_encoder_core)
