/*
 * Gives a failure its machine-readable code as a named compile-time constant, so that code raising
 * an error and code testing for it can share one spelling. The first two characters of a code are
 * its class and the last three the condition within it, so a reader that does not know the exact
 * code can still sort the failure by its class. Nothing here runs or holds state: being inline,
 * each array is one object across the translation units that include it.
 */
#pragma once

// The five-character SQLSTATE codes the system answers with, by their standard condition
// names. Arrays rather than views, so that a code initialises an error's std::string member
// and compares with one as a literal would.

namespace tarvik::sqlstate {

// The array is six chars long, its terminating zero included, so sizeof gives 6 and not 5. With ==
// between two of these arrays the addresses are compared, not the characters: one side has to be a
// std::string or a std::string_view.
inline constexpr char feature_not_supported[] = "0A000";

inline constexpr char connection_failure[] = "08006";
// A P in third place marks a condition PostgreSQL added to a standard class: 08P01 is still class
// 08, as 08006 is.
inline constexpr char protocol_violation[] = "08P01";

inline constexpr char cardinality_violation[] = "21000";

// The ending 000 is the class's general condition, for a failure that none of the narrower 22
// codes describes.
inline constexpr char data_exception[] = "22000";
inline constexpr char numeric_value_out_of_range[] = "22003";
inline constexpr char invalid_datetime_format[] = "22007";
inline constexpr char datetime_field_overflow[] = "22008";
inline constexpr char division_by_zero[] = "22012";
inline constexpr char invalid_parameter_value[] = "22023";
inline constexpr char invalid_text_representation[] = "22P02";
inline constexpr char invalid_binary_representation[] = "22P03";

inline constexpr char not_null_violation[] = "23502";
inline constexpr char foreign_key_violation[] = "23503";
inline constexpr char unique_violation[] = "23505";
inline constexpr char check_violation[] = "23514";

inline constexpr char read_only_sql_transaction[] = "25006";
inline constexpr char in_failed_sql_transaction[] = "25P02";
inline constexpr char idle_in_transaction_session_timeout[] = "25P03";

inline constexpr char invalid_sql_statement_name[] = "26000";

inline constexpr char triggered_data_change_violation[] = "27000";

inline constexpr char invalid_authorization_specification[] = "28000";
inline constexpr char invalid_password[] = "28P01";

inline constexpr char dependent_objects_still_exist[] = "2BP01";

inline constexpr char invalid_cursor_name[] = "34000";

inline constexpr char invalid_savepoint_specification[] = "3B001";
inline constexpr char invalid_catalog_name[] = "3D000";
inline constexpr char invalid_schema_name[] = "3F000";

// Clients commonly take this code as leave to run the whole transaction again, so it must not
// stand for a failure that a retry would only repeat.
inline constexpr char serialization_failure[] = "40001";

inline constexpr char insufficient_privilege[] = "42501";
inline constexpr char syntax_error[] = "42601";
inline constexpr char duplicate_column[] = "42701";
inline constexpr char ambiguous_column[] = "42702";
inline constexpr char undefined_column[] = "42703";
inline constexpr char undefined_object[] = "42704";
inline constexpr char duplicate_object[] = "42710";
inline constexpr char duplicate_alias[] = "42712";
inline constexpr char grouping_error[] = "42803";
inline constexpr char datatype_mismatch[] = "42804";
inline constexpr char wrong_object_type[] = "42809";
inline constexpr char invalid_foreign_key[] = "42830";
inline constexpr char undefined_function[] = "42883";
inline constexpr char undefined_table[] = "42P01";
inline constexpr char undefined_parameter[] = "42P02";
inline constexpr char duplicate_database[] = "42P04";
inline constexpr char duplicate_schema[] = "42P06";
inline constexpr char duplicate_table[] = "42P07";
inline constexpr char invalid_table_definition[] = "42P16";
inline constexpr char invalid_object_definition[] = "42P17";
inline constexpr char windowing_error[] = "42P20";

inline constexpr char out_of_memory[] = "53200";
inline constexpr char configuration_limit_exceeded[] = "53400";

inline constexpr char program_limit_exceeded[] = "54000";
inline constexpr char too_many_arguments[] = "54023";

inline constexpr char object_not_in_prerequisite_state[] = "55000";
inline constexpr char object_in_use[] = "55006";
inline constexpr char lock_not_available[] = "55P03";

inline constexpr char query_canceled[] = "57014";
inline constexpr char admin_shutdown[] = "57P01";

inline constexpr char system_error[] = "58000";
inline constexpr char io_error[] = "58030";

inline constexpr char internal_error[] = "XX000";
inline constexpr char data_corrupted[] = "XX001";

// From here on the codes no longer follow class order: 42602 and 53300 belong to classes already
// begun above. Look through both parts before adding a code, since a second definition of a name
// does not compile, while a second name for the same value does.
inline constexpr char case_not_found[] = "20000";
inline constexpr char function_executed_no_return_statement[] = "2F005";
inline constexpr char invalid_name[] = "42602";
inline constexpr char duplicate_function[] = "42723";
inline constexpr char ambiguous_alias[] = "42P09";
inline constexpr char invalid_column_reference[] = "42P10";
inline constexpr char invalid_function_definition[] = "42P13";
inline constexpr char too_many_connections[] = "53300";
inline constexpr char statement_too_complex[] = "54001";
inline constexpr char raise_exception[] = "P0001";
inline constexpr char no_data_found[] = "P0002";
inline constexpr char too_many_rows[] = "P0003";
inline constexpr char assert_failure[] = "P0004";

}  // namespace tarvik::sqlstate
