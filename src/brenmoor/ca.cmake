# Conditional access and the service-information data service: the key schedule, the
# service-information image and their threads, plugged into the broker through its extensions.
kestrom_library(kestrom_brenmoor_ca SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CaKeySchedule.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SigImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SigDbSource.cpp
  PUBLIC_LIBS kestrom_common kestrom_sqlxml kestrom_database)
target_link_libraries(kestrom_brenmoor PUBLIC kestrom_brenmoor_ca)
