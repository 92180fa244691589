// Checks run through pgJDBC against a running server, one per invocation:
//   java -cp postgresql.jar JdbcChecks.java <check> <port> <password> [<URL options>]
// Each prints the lines its test compares; a failure of the driver prints "error <SQLSTATE> <message>".

import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.Properties;

public class JdbcChecks {
  static Connection connect(String port, String password, String options) throws SQLException {
    Properties props = new Properties();
    props.setProperty("user", "tester");
    props.setProperty("password", password);
    return DriverManager.getConnection("jdbc:postgresql://127.0.0.1:" + port
        + "/shop?sslmode=disable&connectTimeout=10&socketTimeout=120" + options, props);
  }

  // A large result read in pieces of a small fetch size, as with autocommit off the driver
  // keeps the portal open between its Executes.
  static void fetchInPieces(Connection c) throws SQLException {
    try (Statement s = c.createStatement()) {
      s.execute("CREATE TABLE wide (id int PRIMARY KEY, pad text)");
      s.execute("INSERT INTO wide SELECT g, 'row ' || g FROM generate_series(1, 500000) g");
    }
    c.setAutoCommit(false);
    long rows = 0, sum = 0;
    boolean ordered = true;
    try (Statement s = c.createStatement()) {
      s.setFetchSize(10);
      try (ResultSet rs = s.executeQuery("SELECT id, pad FROM wide ORDER BY id")) {
        while (rs.next()) {
          rows++;
          sum += rs.getInt(1);
          if (rs.getInt(1) != rows || !rs.getString(2).equals("row " + rows)) ordered = false;
        }
      }
    }
    c.commit();
    System.out.println("rows " + rows + " sum " + sum + " ordered " + ordered);
  }

  // Parameters the driver sends as text under their declared types: booleans always, numbers
  // with binary transfer off. Each answer is printed with the kind of Java value the driver made of it.
  static void typedTextParameters(Connection c) throws SQLException {
    String[] queries = {"SELECT ? < ?", "SELECT greatest(?, ?)", "SELECT least(?, ?) * 2", "SELECT ?, ?",
                        "SELECT x FROM (VALUES (?), (?)) v(x) ORDER BY x DESC LIMIT 1"};
    for (String sql : queries) {
      try (PreparedStatement ps = c.prepareStatement(sql)) {
        ps.setInt(1, 9);
        ps.setLong(2, 10L);
        System.out.println(sql + " " + answer(ps));
      }
    }
    try (PreparedStatement ps = c.prepareStatement("SELECT ?, NOT ?, ? < ?, ? + ?")) {
      ps.setBoolean(1, true);
      ps.setBoolean(2, true);
      ps.setDouble(3, 9.5);
      ps.setFloat(4, 10.25f);
      ps.setShort(5, (short) 2);
      ps.setDouble(6, 0.5);
      System.out.println("mixed " + answer(ps));
    }
  }

  // A statement run often enough that the driver prepares it by name and reads its rows by the
  // description it had once, while its table gains a column and then loses one. A table with a
  // bigint column has a shape that only a run tells.
  static void tableChangesUnderAPreparedStatement(Connection c) throws SQLException {
    for (String id : new String[] {"int", "bigint"}) {
      try (Statement s = c.createStatement()) {
        s.execute("CREATE TABLE ch_" + id + " (id " + id + " PRIMARY KEY, a text)");
        s.execute("INSERT INTO ch_" + id + " VALUES (1, 'one')");
      }
      StringBuilder seen = new StringBuilder(id + ":");
      try (PreparedStatement ps = c.prepareStatement("SELECT * FROM ch_" + id + " WHERE id = ?")) {
        for (int run = 0; run < 10; run++) {
          if (run == 6 || run == 8) {
            try (Statement s = c.createStatement()) {
              s.execute(run == 6 ? "ALTER TABLE ch_" + id + " ADD COLUMN b int DEFAULT 5"
                                 : "ALTER TABLE ch_" + id + " DROP COLUMN a");
            }
          }
          ps.setInt(1, 1);
          try (ResultSet rs = ps.executeQuery()) {
            rs.next();
            seen.append(' ');
            for (int i = 1; i <= rs.getMetaData().getColumnCount(); i++)
              seen.append(i > 1 ? "," : "").append(rs.getMetaData().getColumnName(i)).append('=').append(rs.getString(i));
          } catch (SQLException e) {
            seen.append(" error ").append(e.getSQLState());
          }
        }
      }
      System.out.println(seen);
    }
  }

  static String answer(PreparedStatement ps) throws SQLException {
    StringBuilder out = new StringBuilder();
    try (ResultSet rs = ps.executeQuery()) {
      rs.next();
      for (int i = 1; i <= rs.getMetaData().getColumnCount(); i++) {
        Object v = rs.getObject(i);
        // Whether int4 or int8 is the server's choice by the values; a number is a number.
        String kind = v == null ? "null" : v instanceof Number ? "Number" : v.getClass().getSimpleName();
        out.append(i > 1 ? " " : "").append(v).append(':').append(kind);
      }
    }
    return out.toString();
  }

  public static void main(String[] args) throws Exception {
    String check = args[0];
    try (Connection c = connect(args[1], args[2], args.length > 3 ? args[3] : "")) {
      switch (check) {
        case "fetch-in-pieces": fetchInPieces(c); break;
        case "typed-text-parameters": typedTextParameters(c); break;
        case "table-changes": tableChangesUnderAPreparedStatement(c); break;
        default: throw new IllegalArgumentException("no check " + check);
      }
    } catch (SQLException e) {
      System.out.println("error " + e.getSQLState() + " " + e.getMessage());
    }
  }
}
