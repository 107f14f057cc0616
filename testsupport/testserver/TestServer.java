// A stand-in for a Minecraft server: prints start-up lines, answers console
// commands on standard input and saves and exits on "stop". Settings come
// from testserver.conf (key=value lines) in the working directory:
//   ignoreStop=true     answer "stop" without stopping
//   stopDelayMs=N       pause before exiting on "stop"
//   saveFile=NAME       written ("saved") when the server stops
//   exitAfterMs=N       exit by itself (status 3) after N ms
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Properties;

public class TestServer {
  private static final OutputStream out = System.out;
  private static volatile boolean ignoreStop;
  private static volatile String saveFile;
  private static volatile boolean saved;

  private static synchronized void line(String text) {
    try {
      out.write((text + "\n").getBytes(StandardCharsets.UTF_8));
      out.flush();
    } catch (IOException e) {
      // Nobody reads our output any more; go on like a real server.
    }
  }

  private static synchronized void save() {
    if (saved) return;
    saved = true;
    if (saveFile != null) {
      try {
        Files.write(Paths.get(saveFile), "saved\n".getBytes(StandardCharsets.UTF_8));
      } catch (IOException e) {
        line("save failed: " + e);
      }
    }
    line("Saved the game");
  }

  public static void main(String[] args) throws Exception {
    Properties conf = new Properties();
    Path confPath = Paths.get("testserver.conf");
    if (Files.exists(confPath)) {
      try (var r = Files.newBufferedReader(confPath)) {
        conf.load(r);
      }
    }
    ignoreStop = Boolean.parseBoolean(conf.getProperty("ignoreStop", "false"));
    saveFile = conf.getProperty("saveFile");
    long stopDelay = Long.parseLong(conf.getProperty("stopDelayMs", "0"));
    long exitAfter = Long.parseLong(conf.getProperty("exitAfterMs", "0"));

    // SIGTERM: save like a real server's shutdown hook.
    Runtime.getRuntime().addShutdownHook(new Thread(TestServer::save));

    line("Starting minecraft server version test");
    line("jvm: " + String.join(" ", ManagementFactory.getRuntimeMXBean().getInputArguments()));
    line("args: " + String.join(" ", args));
    line("cwd: " + Paths.get("").toAbsolutePath());
    line("Done (0.100s)! For help, type \"help\"");

    if (exitAfter > 0) {
      Thread t = new Thread(() -> {
        try {
          Thread.sleep(exitAfter);
        } catch (InterruptedException e) {
          return;
        }
        line("Exiting by itself");
        Runtime.getRuntime().halt(3);
      });
      t.setDaemon(true);
      t.start();
    }

    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String cmd;
    while ((cmd = in.readLine()) != null) {
      String word = cmd;
      String rest = "";
      int sp = cmd.indexOf(' ');
      if (sp >= 0) {
        word = cmd.substring(0, sp);
        rest = cmd.substring(sp + 1);
      }
      switch (word) {
        case "stop":
          if (ignoreStop) {
            line("Ignoring stop");
            break;
          }
          line("Stopping the server");
          if (stopDelay > 0) Thread.sleep(stopDelay);
          save();
          Runtime.getRuntime().halt(0);
          break;
        case "ignore-stop":
          ignoreStop = true;
          line("Will ignore stop");
          break;
        case "say":
          line("[Server] " + rest);
          break;
        case "echo":
          line(rest);
          break;
        case "stderr":
          System.err.println(rest);
          System.err.flush();
          break;
        case "crlf":
          synchronized (TestServer.class) {
            out.write((rest + "\r\r\n").getBytes(StandardCharsets.UTF_8));
            out.flush();
          }
          break;
        case "flood": {
          int n = Integer.parseInt(rest.trim());
          StringBuilder sb = new StringBuilder();
          for (int i = 1; i <= n; i++) sb.append("flood ").append(i).append('\n');
          synchronized (TestServer.class) {
            out.write(sb.toString().getBytes(StandardCharsets.UTF_8));
            out.flush();
          }
          line("flood done");
          break;
        }
        case "long": {
          int n = Integer.parseInt(rest.trim());
          byte[] b = new byte[n + 1];
          java.util.Arrays.fill(b, (byte) 'x');
          b[n] = '\n';
          synchronized (TestServer.class) {
            out.write(b);
            out.flush();
          }
          line("after long");
          break;
        }
        case "partial-exit":
          // A last line without a line feed, then gone.
          synchronized (TestServer.class) {
            out.write(rest.getBytes(StandardCharsets.UTF_8));
            out.flush();
          }
          Runtime.getRuntime().halt(0);
          break;
        case "spawn-exit": {
          // A child that keeps our output pipe open after we have exited.
          ProcessBuilder pb = new ProcessBuilder("sleep", rest.trim());
          pb.redirectOutput(ProcessBuilder.Redirect.INHERIT);
          pb.redirectError(ProcessBuilder.Redirect.INHERIT);
          pb.start();
          line("Spawned a child");
          Runtime.getRuntime().halt(0);
          break;
        }
        case "exit":
          line("Exiting by itself");
          Runtime.getRuntime().halt(Integer.parseInt(rest.trim()));
          break;
        case "list":
          line("There are 0 of a max of 20 players online:");
          break;
        default:
          line("Unknown command. Type \"/help\" for help.");
      }
    }
    // Like a real server, the end of the console input does not stop it.
    while (true) Thread.sleep(60000);
  }
}
