# The thread base and the TCP socket stand on the platform layer's events and XML parser.
target_link_libraries(kestrom_common PUBLIC kestrom_platform PkgConfig::PUGIXML)
