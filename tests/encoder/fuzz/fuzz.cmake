kestrom_fuzz(encoder_wav_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/WavReaderFuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/encoder/api/WavReader.cpp MAX_LEN 4096)
