# Conditional access and the service-information data service. The key schedule and the image
# builder form a library of their own (tested without the broker); the threads join the broker.
kestrom_library(kestrom_brenmoor_ca SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CaKeySchedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SigImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SigDbSource.cpp
  PUBLIC_LIBS kestrom_common kestrom_sqlxml kestrom_database)
target_sources(kestrom_brenmoor PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/BrenmoorCa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CaManagerThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataPipeCa.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SIGThread.cpp)
target_compile_definitions(kestrom_brenmoor PUBLIC KESTROM_BRENMOOR_CA=1)
target_link_libraries(kestrom_brenmoor PUBLIC kestrom_brenmoor_ca)
