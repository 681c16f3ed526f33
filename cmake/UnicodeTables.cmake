# The Unicode tables of quor_skill::support, generated at build time from the
# system's Unicode Character Database (Debian's unicode-data).
set(QUOR_SKILL_UCD_DIR "/usr/share/unicode" CACHE PATH "Unicode Character Database files")
foreach(file UnicodeData.txt NameAliases.txt NamedSequences.txt DerivedCoreProperties.txt)
  if(NOT EXISTS ${QUOR_SKILL_UCD_DIR}/${file})
    message(FATAL_ERROR "${QUOR_SKILL_UCD_DIR}/${file} is missing (install unicode-data)")
  endif()
endforeach()

add_executable(quor_skill_gen_unicode_tables ${PROJECT_SOURCE_DIR}/scripts/gen_unicode_tables.cpp)
set(QUOR_SKILL_UNICODE_TABLES ${CMAKE_CURRENT_BINARY_DIR}/unicode_tables.cpp)
add_custom_command(
  OUTPUT ${QUOR_SKILL_UNICODE_TABLES}
  COMMAND quor_skill_gen_unicode_tables ${QUOR_SKILL_UCD_DIR} ${QUOR_SKILL_UNICODE_TABLES}
  DEPENDS quor_skill_gen_unicode_tables
          ${QUOR_SKILL_UCD_DIR}/UnicodeData.txt ${QUOR_SKILL_UCD_DIR}/NameAliases.txt
          ${QUOR_SKILL_UCD_DIR}/NamedSequences.txt ${QUOR_SKILL_UCD_DIR}/DerivedCoreProperties.txt
  COMMENT "Generating Unicode tables"
  VERBATIM)
