# The Debian package: `make deb`, or cpack -G DEB in a configured build. It
# holds what `cmake --install` puts under /usr.

# The change log's newest entry names the version being packaged.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog bw_changelog_top LIMIT_COUNT 1)
if(NOT bw_changelog_top MATCHES "^bootwright \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/changelog starts with '${bw_changelog_top}', "
    "not with an entry for version ${PROJECT_VERSION}")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME bootwright)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "bootwright developers <bootwright@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sign, verify and inspect boot images (FIT, SoC FPGA)")
set(CPACK_PACKAGE_DESCRIPTION
"bootwright signs FITs (flattened device trees that carry boot images) with
RSA and ECDSA keys, publishes the public keys into control trees, verifies
images and configurations as a loader would, enciphers image data with AES,
and makes, lists and checks SoC FPGA preloader images.
.
The package holds the bootwright command, the static library libbootwright.a
with its C headers, CMake package and pkg-config file, and the dtshell and
rdshell UEFI applications for AArch64 under /usr/share/bootwright/efi.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The command's run-time libraries come from dpkg-shlibdeps; a program built
# against the library needs the headers of its dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libssl-dev, libfdt-dev")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

# cpack installs what is built; `make deb` builds only what goes in.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
