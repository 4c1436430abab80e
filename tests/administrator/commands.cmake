# Remote administration commands: unit tests of the parser and the synchronisation wait, and the
# commands end to end against the program with the simulated Tarvex and fake links; the cases
# through the real Brenmoor as a test of their own, so that neither half runs long.
kestrom_gtest(administrator_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/AdminCommandsTest.cpp
  LIBS kestrom_administrator)
kestrom_pytest(administrator_commands_e2e PATH test_admin_commands.py PARTS brenmoor)
