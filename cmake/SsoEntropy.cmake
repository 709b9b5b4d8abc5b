# The 16-byte additional entropy with which the launch options' protected values (the web token)
# are protected by the writer tool and unprotected by the SDK's registry reader. It is not a
# secret (the per-user key is), but both sides must be built with the same value, and it is kept
# out of logs and messages. A distribution sets its own with -DHYV_SSO_ENTROPY_HEX=<32 hex digits>.
set(HYV_SSO_ENTROPY_HEX "fd1a066dcbc5924d4c0b553d89cfe15a" CACHE STRING
  "Additional entropy of the protected launch options, 32 hexadecimal digits")
string(LENGTH "${HYV_SSO_ENTROPY_HEX}" _hyv_entropy_length)
if(NOT _hyv_entropy_length EQUAL 32 OR NOT HYV_SSO_ENTROPY_HEX MATCHES "^[0-9a-fA-F]+$")
  # The value itself is not repeated in the message.
  message(FATAL_ERROR "HYV_SSO_ENTROPY_HEX must be exactly 32 hexadecimal digits")
endif()
string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1, " HYV_SSO_ENTROPY_BYTES "${HYV_SSO_ENTROPY_HEX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/SsoEntropy.h.in ${PROJECT_BINARY_DIR}/generated/build_settings/SsoEntropy.h @ONLY)
list(APPEND KST_INCLUDE_DIRS ${PROJECT_BINARY_DIR}/generated)
