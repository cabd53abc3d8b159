# Run by ctest after the real-media tests are discovered: labels them
# realmedia as well as blackbox.
foreach(test IN LISTS korvel_realmedia_tests_TESTS)
  set_tests_properties("${test}" PROPERTIES LABELS "blackbox;realmedia")
endforeach()
