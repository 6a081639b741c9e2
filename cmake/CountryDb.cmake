# Country.mmdb for GEOIP rules, written at build time from Debian's geoip-database (legacy country
# files) by tools/country-db/legacy_to_mmdb.pl. The client bundles it; core tests route by it.
find_program(PM_PERL perl REQUIRED)
set(PM_GEOIP_DIR /usr/share/GeoIP CACHE PATH "Folder with GeoIP.dat and GeoIPv6.dat (Debian geoip-database)")
foreach(f GeoIP.dat GeoIPv6.dat)
  if(NOT EXISTS ${PM_GEOIP_DIR}/${f})
    message(FATAL_ERROR "${PM_GEOIP_DIR}/${f} is missing: install geoip-database")
  endif()
endforeach()
execute_process(COMMAND ${PM_PERL} -MMaxMind::DB::Writer::Tree -e 1 RESULT_VARIABLE pm_mmdb_writer_missing
  OUTPUT_QUIET ERROR_QUIET)
if(pm_mmdb_writer_missing)
  message(FATAL_ERROR "Perl's MaxMind::DB::Writer is missing: install libmaxmind-db-writer-perl")
endif()

set(PM_COUNTRY_MMDB ${CMAKE_BINARY_DIR}/data/Country.mmdb)
add_custom_command(OUTPUT ${PM_COUNTRY_MMDB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/data
  COMMAND ${PM_PERL} ${CMAKE_SOURCE_DIR}/tools/country-db/legacy_to_mmdb.pl
    ${PM_GEOIP_DIR}/GeoIP.dat ${PM_GEOIP_DIR}/GeoIPv6.dat ${PM_COUNTRY_MMDB}
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/country-db/legacy_to_mmdb.pl ${PM_GEOIP_DIR}/GeoIP.dat ${PM_GEOIP_DIR}/GeoIPv6.dat
  COMMENT "Writing Country.mmdb from geoip-database"
  VERBATIM)
add_custom_target(country_mmdb DEPENDS ${PM_COUNTRY_MMDB})
