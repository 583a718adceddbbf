# Runs at install time (included by the install script that cmake/ZvInstall.cmake sets
# up): installs the sample configuration and the systemd units with the paths of this
# installation written into them.
#
# Given: ZV_SOURCE_DIR, ZV_STAGING_DIR (a scratch directory in the build tree), and the
# GNUInstallDirs directories ZV_SYSCONFDIR, ZV_DATADIR, ZV_SBINDIR and
# ZV_SYSTEMD_UNIT_DIR as configured (relative to the prefix, or absolute).
# CMAKE_INSTALL_PREFIX is the prefix of this installation; $ENV{DESTDIR} is honoured.

# An installation directory as an absolute path: an absolute setting stays, a relative
# one goes below the prefix.
function(zv_full_path out relative)
  if(IS_ABSOLUTE "${relative}")
    set(full "${relative}")
  elseif(CMAKE_INSTALL_PREFIX STREQUAL "/")
    set(full "/${relative}")
  else()
    set(full "${CMAKE_INSTALL_PREFIX}/${relative}")
  endif()
  set(${out} "${full}" PARENT_SCOPE)
endfunction()

# The configuration directory, mapped as GNUInstallDirs maps sysconfdir.
if(IS_ABSOLUTE "${ZV_SYSCONFDIR}")
  set(zv_sysconf "${ZV_SYSCONFDIR}")
elseif(ZV_SYSCONFDIR STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(zv_sysconf "/etc")
elseif(ZV_SYSCONFDIR STREQUAL "etc" AND CMAKE_INSTALL_PREFIX MATCHES "^/opt/([^/]+)/?$")
  set(zv_sysconf "/etc/opt/${CMAKE_MATCH_1}")
else()
  zv_full_path(zv_sysconf "${ZV_SYSCONFDIR}")
endif()
set(zv_confdir "${zv_sysconf}/zelvo")
zv_full_path(zv_datadir "${ZV_DATADIR}")
zv_full_path(zv_sbindir "${ZV_SBINDIR}")
zv_full_path(zv_unitdir "${ZV_SYSTEMD_UNIT_DIR}")

file(MAKE_DIRECTORY "${ZV_STAGING_DIR}")

# The sample configuration, naming the installed templates.
file(READ "${ZV_SOURCE_DIR}/etc/zelvo_smf.conf" zv_text)
string(REPLACE "/etc/zelvo/templates/" "${zv_datadir}/zelvo/templates/" zv_text "${zv_text}")
file(WRITE "${ZV_STAGING_DIR}/zelvo_smf.conf" "${zv_text}")
file(INSTALL "${ZV_STAGING_DIR}/zelvo_smf.conf" DESTINATION "${zv_datadir}/zelvo"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
if(EXISTS "$ENV{DESTDIR}${zv_confdir}/zelvo_smf.conf")
  message(STATUS "Keeping: $ENV{DESTDIR}${zv_confdir}/zelvo_smf.conf "
                 "(the new sample is ${zv_datadir}/zelvo/zelvo_smf.conf)")
else()
  file(INSTALL "${ZV_STAGING_DIR}/zelvo_smf.conf" DESTINATION "${zv_confdir}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The units, naming the installed programs and configuration.
foreach(zv_unit zelvo-smf.service zvrefd.service zelvoq-purge.service zelvoq-purge.timer)
  file(READ "${ZV_SOURCE_DIR}/etc/systemd/${zv_unit}" zv_text)
  foreach(zv_program zelvo-smf zvrefd zelvoq)
    string(REPLACE "/usr/sbin/${zv_program} " "${zv_sbindir}/${zv_program} " zv_text "${zv_text}")
  endforeach()
  string(REPLACE "/etc/zelvo/" "${zv_confdir}/" zv_text "${zv_text}")
  file(WRITE "${ZV_STAGING_DIR}/${zv_unit}" "${zv_text}")
  file(INSTALL "${ZV_STAGING_DIR}/${zv_unit}" DESTINATION "${zv_unitdir}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
