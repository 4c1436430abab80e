# The logger client reads loggerCfg.xml with pugixml.
target_link_libraries(kestrom_common PRIVATE PkgConfig::PUGIXML)
