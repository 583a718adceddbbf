# Installation of the mail host's files beside the programs (which the program
# directories install themselves):
#
#   <sysconfdir>/zelvo/zelvo_smf.conf        the sample configuration; an existing file
#                                            is never overwritten
#   <datadir>/zelvo/zelvo_smf.conf           the same sample, always (for comparison)
#   <datadir>/zelvo/templates/*.tmpl         notification templates
#   <datadir>/zelvo/*.list                   sample rule lists
#   <mandir>/man5/zelvo_smf.conf.5           the configuration's manual page (the
#                                            programs' pages come with the programs)
#   <prefix>/lib/systemd/system/*.service    systemd units
#
# The sample configuration names its templates as /etc/zelvo/templates/...; the
# installed copies name the installed templates instead, and the units name the
# installed programs and configuration. Those paths depend on the prefix given at
# install time (cmake --install --prefix), so they are worked out then, by
# cmake/ZvInstallFiles.cmake, and not from the configure-time CMAKE_INSTALL_FULL_*
# values. The configuration directory follows GNUInstallDirs: /etc for the prefixes /
# and /usr, /etc/opt/<name> for /opt/<name>, <prefix>/etc for any other.

set(ZV_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd units, relative to the install prefix (or absolute)")

install(FILES
          ${PROJECT_SOURCE_DIR}/etc/deny.list
          ${PROJECT_SOURCE_DIR}/etc/unnotifiable_addresses.list
          ${PROJECT_SOURCE_DIR}/etc/unnotifiable_viruses.list
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zelvo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/etc/templates/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zelvo/templates
        FILES_MATCHING PATTERN "*.tmpl")
install(FILES ${PROJECT_SOURCE_DIR}/docs/zelvo_smf.conf.5
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

# The files whose contents name installed paths.
install(CODE "
  set(ZV_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(ZV_STAGING_DIR \"${PROJECT_BINARY_DIR}/zv-install\")
  set(ZV_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(ZV_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  set(ZV_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(ZV_SYSTEMD_UNIT_DIR \"${ZV_SYSTEMD_UNIT_DIR}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/ZvInstallFiles.cmake\")
")
