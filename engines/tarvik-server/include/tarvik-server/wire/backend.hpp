#pragma once

// Builders of the messages the server sends: each appends one whole message (type byte, int32
// length counting itself, body) to an output buffer, so that the answers to one client message
// leave in one write. Results are always sent in text format.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tarvik-values/sql_error.hpp"
#include "tarvik-storage/statements.hpp"
#include "tarvik-values/value.hpp"

namespace tarvik::server {

using OutputBuffer = std::string;

// An empty buffer with room for a typical answer.
OutputBuffer new_output_buffer();

void write_message(OutputBuffer& out, char type, std::string_view body);

void write_auth_cleartext_request(OutputBuffer& out);
void write_auth_ok(OutputBuffer& out);
void write_parameter_status(OutputBuffer& out, std::string_view name, std::string_view value);
void write_backend_key_data(OutputBuffer& out, std::int32_t process_id, std::int32_t secret = 0);
// status is 'I' (idle), 'T' (in a transaction) or 'E' (in a failed transaction).
void write_ready_for_query(OutputBuffer& out, char status);
// AuthenticationOk, the fixed parameter statuses, BackendKeyData and ReadyForQuery 'I'.
void write_greeting(OutputBuffer& out, std::string_view application_name, std::int32_t process_id,
                    std::int32_t secret = 0);

// Whether a column of this type is announced as text or json, whose binary form is the text
// itself: its text reaches a client that asked for it in binary as that binary form.
bool binary_form_is_text(std::string_view type);

// Rows count their columns in 16 bits (read unsigned): a result of more is refused (54011) rather
// than sent with a count that wraps and misleads the client about every value.
std::optional<values::SqlError> too_many_columns(std::size_t columns);
void write_row_description(OutputBuffer& out, const StatementResult& result);
void write_data_row(OutputBuffer& out, const std::vector<values::Value>& row);
void write_command_complete(OutputBuffer& out, std::string_view tag);
void write_empty_query_response(OutputBuffer& out);
void write_parse_complete(OutputBuffer& out);
void write_bind_complete(OutputBuffer& out);
void write_close_complete(OutputBuffer& out);
void write_no_data(OutputBuffer& out);
void write_portal_suspended(OutputBuffer& out);
// Each parameter as the type its Parse declared (a client such as JDBC holds to the types it
// declared and fails on a description that changes them), and one declared as unspecified
// (0), or not declared, as text.
void write_parameter_description(OutputBuffer& out, std::size_t parameter_count,
                                 std::span<const std::uint32_t> declared_types = {});

// Severity ERROR; the connection goes on.
void write_error_response(OutputBuffer& out, const values::SqlError& error);
// The same with a routine field ('R'), which some clients read to tell one error from another
// of the same code.
void write_error_response(OutputBuffer& out, const values::SqlError& error, std::string_view routine);
// Severity FATAL; only for errors after which the connection is closed.
void write_fatal_response(OutputBuffer& out, std::string_view code, std::string_view message);

// NoticeResponse, severity WARNING: the statement it comes with still succeeded.
void write_warning_notice(OutputBuffer& out, std::string_view message);
// RowDescription (when asked and there are columns), one DataRow per row, a warning notice
// for each of the result's warnings, CommandComplete.
void write_rows_and_tag(OutputBuffer& out, const StatementResult& result, bool with_description);

// The type OID of a result column, from its type name and, for "int", the values sent in it.
std::int32_t column_type_oid(const StatementResult& result, std::size_t column);
// The text of a value in a DataRow; nothing for NULL.
std::optional<std::string> value_wire_text(const values::Value& v);
// "INSERT 0 2", "SELECT 3", or the command unchanged.
std::string command_tag(const StatementResult& result);

}  // namespace tarvik::server
