// Checks run through pgJDBC against a running server, one per invocation:
//   java -cp postgresql.jar JdbcChecks.java <check> <port> <password>
// Each prints the lines its test compares; a failure of the driver prints "error <SQLSTATE> <message>".

import java.sql.Connection;
import java.sql.DriverManager;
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

  public static void main(String[] args) throws Exception {
    String check = args[0];
    try (Connection c = connect(args[1], args[2], args.length > 3 ? args[3] : "")) {
      switch (check) {
        case "fetch-in-pieces": fetchInPieces(c); break;
        default: throw new IllegalArgumentException("no check " + check);
      }
    } catch (SQLException e) {
      System.out.println("error " + e.getSQLState() + " " + e.getMessage());
    }
  }
}
