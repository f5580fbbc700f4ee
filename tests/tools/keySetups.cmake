# Setups that differ from the test build's TarnwickSetup.exe only in the
# release keys they trust, for the walk through a change of release key
# (tests/e2e/test_keyRotation.py): test-release is the old key, which the
# test build's own setup trusts alone, and test-next the new one. Included
# by native/installer/CMakeLists.txt, where the setup's sources and
# resources live. Each costs one compile of main.cpp, the resource script
# and the signature check, and one link.
foreach(_key release next)
  set(_keyFile ${PROJECT_SOURCE_DIR}/tests/keys/test-${_key}.pub)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_keyFile})
  file(READ ${_keyFile} _keyText_${_key})
  string(STRIP "${_keyText_${_key}}" _keyText_${_key})
endforeach()
tarnwick_setup(TarnwickSetupTrustingBoth trusting-both "${_keyText_release} , ${_keyText_next}")
tarnwick_setup(TarnwickSetupTrustingNew trusting-new "${_keyText_next}")
