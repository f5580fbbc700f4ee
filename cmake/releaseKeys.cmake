# The release keys a setup trusts: the build setting TARNWICK_RELEASE_PUBKEY
# holds one key or up to four, separated by commas (blanks around a comma
# are allowed), each the 44-character Base64 text of a 32-byte Ed25519
# public key. A setup accepts a package that any of them signed, so a
# publisher can move to a new key without stranding the setups in the field
# (docs/publishing.md, "Change the release key").
#
# A list the player could never use fails the configure: a key with the
# wrong length or alphabet, an empty entry, a key listed twice (probably a
# paste of the old key where the new one belongs), or more than four keys;
# and a key that the signature check refuses whatever it is given to
# verify (libsodium's crypto_sign_verify_detached):
# - a text that is not the canonical Base64 of its 32 bytes. The last digit
#   before "=" carries 4 key bits and 2 unused ones, so four texts decode to
#   the same key; only the one whose unused bits are zero is taken, so that
#   one key has one spelling and "listed twice" cannot be dodged;
# - a point of small order (the neutral point, the points of order 2, 4 and
#   8), whatever its sign bit: the check refuses them as keys;
# - an encoding whose y coordinate is not below the field prime
#   p = 2^255 - 19, which the check refuses as not canonical.

set(TARNWICK_RELEASE_KEYS_MAX 4)
set(TARNWICK_BASE64_DIGITS "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
# The last digits whose two low bits (unused in a 32-byte text) are zero.
set(TARNWICK_BASE64_CANONICAL_LAST "AEIMQUYcgkosw048")
# The small-order points that libsodium refuses as keys, each with its sign
# bit clear and set: y = 0, 1, the two y of the points of order 8, p - 1,
# and p and p + 1 (0 and 1 again, not reduced).
set(TARNWICK_SMALL_ORDER_KEYS
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="
  "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIA="
  "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/AU=" "JuiVj8KyJ7BFw/SJ8u+Y8NXfrAXTxjM5sTgCiG1T/IU="
  "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA3o=" "xxdqcD1N2E+6PAt2DRBnDyogU/osOczGTsf9d5KsA/o="
  "7P///////////////////////////////////////38=" "7P////////////////////////////////////////8="
  "7f///////////////////////////////////////38=" "7f////////////////////////////////////////8="
  "7v///////////////////////////////////////38=" "7v////////////////////////////////////////8=")
# The 38 encodings of y = p to 2^255 - 1 (either sign bit): byte 0 from 0xED
# to 0xFF, bytes 1 to 30 0xFF, byte 31 0x7F or 0xFF.
string(REPEAT "/" 39 _slashes)
set(TARNWICK_UNREDUCED_KEY_PATTERN "^(7[fv/]|[89+/][Pfv/])${_slashes}[3/]8=$")
unset(_slashes)

# Sets OUT to the canonical spelling of the 44-character KEY: its last
# digit with the two unused bits cleared.
function(tarnwick_canonical_key key out)
  string(SUBSTRING "${key}" 42 1 last)
  string(FIND "${TARNWICK_BASE64_DIGITS}" "${last}" value)
  math(EXPR value "${value} & ~3")
  string(SUBSTRING "${TARNWICK_BASE64_DIGITS}" ${value} 1 last)
  string(SUBSTRING "${key}" 0 42 head)
  set(${out} "${head}${last}=" PARENT_SCOPE)
endfunction()

# Fails the configure when KEY (44-character Base64) is one that verifies
# no signature; WHAT names the setting.
function(tarnwick_check_key_value what key)
  string(SUBSTRING "${key}" 42 1 last)
  string(FIND "${TARNWICK_BASE64_CANONICAL_LAST}" "${last}" canonical)
  if(canonical EQUAL -1)
    tarnwick_canonical_key("${key}" spelling)
    message(FATAL_ERROR "${what}: the key ${key} is not canonical Base64: its last digit "
                        "before '=' must be one of ${TARNWICK_BASE64_CANONICAL_LAST} (the "
                        "same key is ${spelling})")
  endif()
  if(key IN_LIST TARNWICK_SMALL_ORDER_KEYS)
    message(FATAL_ERROR "${what}: the key ${key} is a point of small order, which verifies "
                        "no signature")
  endif()
  if(key MATCHES "${TARNWICK_UNREDUCED_KEY_PATTERN}")
    message(FATAL_ERROR "${what}: the key ${key} is not a canonical point encoding (y is not "
                        "below 2^255 - 19), which verifies no signature")
  endif()
endfunction()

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
    tarnwick_check_key_value("${what}" "${key}")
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
