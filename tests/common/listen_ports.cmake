# The ports the tests give their programs (tests/common/listen_ports.py).
kestrom_pytest(common_listen_ports PATH ${CMAKE_CURRENT_SOURCE_DIR}/test_listen_ports.py)
