# Corvane's pipes (control link, pipe listener, data pipe threads) and the corvane program.
kestrom_library(kestrom_corvane_pipes SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ControlThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataPipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DataPipeResponse.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ListenerThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioEncoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioServiceFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SPSPipeReceptor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PipeRequest.cpp
  LIBS kestrom_common
  PUBLIC_LIBS kestrom_corvane_mux kestrom_corvane_framing kestrom_common kestrom_platform PkgConfig::PUGIXML
    Threads::Threads)

kestrom_library(kestrom_corvane_app SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/Corvane.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CorvaneWindowModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/BuiltInEncoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SkarvelLoader.cpp
  LIBS kestrom_common
  PUBLIC_LIBS kestrom_corvane_pipes kestrom_database kestrom_encoder ${CMAKE_DL_LIBS})
target_compile_definitions(kestrom_corvane_app PRIVATE KESTROM_SKARVEL_BUILD_DIR="$<TARGET_FILE_DIR:skarvel>")

if(KESTROM_GUI)
  kestrom_library(kestrom_corvane_ui SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/CorvaneWindow.cpp
    PUBLIC_LIBS kestrom_corvane_app Qt6::Widgets)
  kestrom_program(corvane SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp LIBS kestrom_corvane_ui)
  target_compile_definitions(corvane PRIVATE KESTROM_CORVANE_GUI=1)
else()
  kestrom_program(corvane SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp LIBS kestrom_corvane_app)
endif()
