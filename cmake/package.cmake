# The Debian package: `cpack -G DEB` in a build directory (after `ninja varnix varnix-settings
# varnix-deadletters`) makes varnix_<version>_amd64.deb with the binary, the settings tool, the
# dead-letter tool, the systemd unit, the
# sample environment file, the maintainer scripts that create the service's user, the alerting
# rules and the dashboard, and the shared libraries it needs (found by dpkg-shlibdeps) as
# dependencies.
set(deb ${PROJECT_SOURCE_DIR}/deploy/debian)

install(TARGETS varnix RUNTIME DESTINATION sbin)
install(TARGETS varnix-settings RUNTIME DESTINATION bin)
install(TARGETS varnix-deadletters RUNTIME DESTINATION bin)
install(FILES ${deb}/varnix.service DESTINATION /lib/systemd/system)
install(FILES ${deb}/varnix.default DESTINATION /etc/default RENAME varnix)
# Native-package changelog, compressed reproducibly as Debian expects.
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/deb/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/deb
  COMMAND gzip -n -9 -c ${deb}/changelog > ${changelog_gz}
  DEPENDS ${deb}/changelog)
set(manpage_gz ${CMAKE_CURRENT_BINARY_DIR}/deb/varnix.8.gz)
add_custom_command(OUTPUT ${manpage_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/deb
  COMMAND gzip -n -9 -c ${deb}/varnix.8 > ${manpage_gz}
  DEPENDS ${deb}/varnix.8)
set(settings_manpage_gz ${CMAKE_CURRENT_BINARY_DIR}/deb/varnix-settings.1.gz)
add_custom_command(OUTPUT ${settings_manpage_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/deb
  COMMAND gzip -n -9 -c ${deb}/varnix-settings.1 > ${settings_manpage_gz}
  DEPENDS ${deb}/varnix-settings.1)
set(deadletters_manpage_gz ${CMAKE_CURRENT_BINARY_DIR}/deb/varnix-deadletters.1.gz)
add_custom_command(OUTPUT ${deadletters_manpage_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/deb
  COMMAND gzip -n -9 -c ${deb}/varnix-deadletters.1 > ${deadletters_manpage_gz}
  DEPENDS ${deb}/varnix-deadletters.1)
add_custom_target(varnix_deb_docs ALL DEPENDS ${changelog_gz} ${manpage_gz} ${settings_manpage_gz}
  ${deadletters_manpage_gz})
add_dependencies(varnix varnix_deb_docs)
install(FILES ${changelog_gz} ${deb}/copyright DESTINATION share/doc/varnix)
install(FILES ${manpage_gz} DESTINATION share/man/man8)
install(FILES ${settings_manpage_gz} ${deadletters_manpage_gz} DESTINATION share/man/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/varnix)
# The chapters the README links to, at the same relative place.
install(FILES ${PROJECT_SOURCE_DIR}/docs/benchmarks.md ${PROJECT_SOURCE_DIR}/docs/fault-suite.md
  DESTINATION share/doc/varnix/docs)
# Monitoring: the alerting rules for Prometheus and the dashboard for Grafana.
install(FILES ${PROJECT_SOURCE_DIR}/deploy/prometheus/varnix-rules.yml
  DESTINATION share/varnix/prometheus)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/grafana/varnix-dashboard.json
  DESTINATION share/varnix/grafana)

# The package is made from what is already built (`ninja varnix varnix-settings
# varnix-deadletters`), not from the whole tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reporting service keeping OpenSearch current from Kafka events")
set(CPACK_PACKAGE_DESCRIPTION
  "varnix consumes the ReportingEvents topic of Kafka and keeps the reporting\n\
indices of an OpenSearch cluster current with bulk upserts. Its settings and\n\
live log level come from a ZooKeeper ensemble over mutual TLS. It serves a\n\
liveness endpoint, profiling pages and Prometheus metrics.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "varnix maintainers <varnix-maintainers@pravik.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd/groupadd for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${deb}/postinst ${deb}/prerm ${deb}/postrm ${deb}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
