# The release keys a setup trusts: the build setting TARNWICK_RELEASE_PUBKEY
# holds one key or up to four, separated by commas (blanks around a comma
# are allowed), each the 44-character Base64 text of a 32-byte Ed25519
# public key. A setup accepts a package that any of them signed, so a
# publisher can move to a new key without stranding the setups in the field
# (docs/publishing.md, "Change the release key").
#
# A list the player could never use fails the configure: a key with the
# wrong length or alphabet, an empty entry, a key listed twice (probably a
# paste of the old key where the new one belongs), or more than four keys.

set(TARNWICK_RELEASE_KEYS_MAX 4)

# Sets OUT to the C++ initializer of the key list, such as "k1", "k2", for
# the setting TEXT; WHAT names the setting in the error messages. An empty
# TEXT gives one empty key, which verifies nothing.
function(tarnwick_release_keys what text out)
  string(STRIP "${text}" text)
  if(text STREQUAL "")
    set(${out} "\"\"" PARENT_SCOPE)
    return()
  endif()
  # A semicolon would split the text as a CMake list.
  if(text MATCHES ";")
    message(FATAL_ERROR "${what}: keys are separated by commas, got '${text}'")
  endif()
  string(REPLACE "," ";" entries "${text}")
  list(LENGTH entries count)
  if(count GREATER TARNWICK_RELEASE_KEYS_MAX)
    message(FATAL_ERROR "${what}: at most ${TARNWICK_RELEASE_KEYS_MAX} keys, got ${count}")
  endif()
  set(keys "")
  set(initializer "")
  foreach(entry IN LISTS entries)
    string(STRIP "${entry}" key)
    # 32 key bytes are 43 Base64 digits and one padding character.
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+=$")
      message(FATAL_ERROR "${what}: each key must be 44-character Base64, got '${key}'")
    endif()
    if(key IN_LIST keys)
      message(FATAL_ERROR "${what}: the key ${key} is listed twice")
    endif()
    list(APPEND keys "${key}")
    if(initializer STREQUAL "")
      string(APPEND initializer "\"${key}\"")
    else()
      string(APPEND initializer ", \"${key}\"")
    endif()
  endforeach()
  set(${out} "${initializer}" PARENT_SCOPE)
endfunction()
