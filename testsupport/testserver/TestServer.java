// A stand-in for a Minecraft server: prints start-up lines, answers console
// commands on standard input and saves and exits on "stop".
//
// Like a real server it keeps a world in the working directory, in the
// folders named by level-name of server.properties (default "world"):
//   <level>/level.dat                 text: the level name and two counters,
//                                     starts= (bumped at every start-up) and
//                                     saves= (bumped at every save)
//   <level>/region/r.0.0.mca          binary; every save appends a block
//   <level>/region/r.<saves>.0.mca    a new file for every save
//   <level>_nether/level.dat, <level>_nether/DIM-1/region/r.0.0.mca
//   <level>_the_end/level.dat, <level>_the_end/DIM1/region/r.0.0.mca
// The world is written before "Done" is printed, and saved on "save-all",
// on "stop" and on SIGTERM.
//
// Settings come from testserver.conf (key=value lines) in the working directory:
//   ignoreStop=true     answer "stop" without stopping
//   stopDelayMs=N       pause before exiting on "stop"
//   saveFile=NAME       written ("saved") when the server stops
//   exitAfterMs=N       exit by itself after N ms, with status exitStatus (default 3)
//   pingSilent=true     accept status pings but never answer them
//   players=A,B         the players online: status pings and "list" report
//                       them, "kick <name>" and "ban <name>" take them off
//   autoSaveMs=N        save the world on its own every N ms while saving is on
//   saveMode=MODE       how "save-all" ends: ok (default), slow (after
//                       saveDelayMs), fail ("Unable to save the game ..."),
//                       silent (never answers), exit (the server dies)
//   saveDelayMs=N       the pause of a slow save
//   flushSnapshot=DIR   after each "save-all flush", a copy of the world
//                       folders as saved is left in DIR (replaced each time)
//   pauseLog=FILE       "off <ns>" and "on <ns>" (monotonic time) appended at
//                       every save-off and save-on, for the benchmarks
//   crashJars=A,B       run as one of these jar files, it dies (status 1, no
//                       save) right after loading the world
//   hangJars=A,B        run as one of these jar files, it never prints Done
//                       nor answers a status ping
//   logPrefix=true      lines carry the log prefix of a real server
//                       ("[12:00:00] [Server thread/INFO]: ")
//
// With server-port in server.properties it answers the Server List Ping on
// 127.0.0.1 at that port (version "test <game version>", the game version
// read from its jar's name as in "paper-1.21.5-10.jar", default 1.21.4;
// players, motd from server.properties);
// the console commands ping-off and ping-on stop and resume the answers
// while the server stays alive.
//   commandLog=NAME     every console line received is appended to NAME
//                       (one line each), before it is answered
//
// Console commands answer as a real server's do ("list", "op <name>",
// "say <text>", "whitelist add <name>", "save-all", "stop", and
// "Unknown or incomplete command, see below for error" for anything else),
// beside test-only ones: "chat <name> <text>" prints a player's chat line,
// "chatter <ms>" prints "chatter <n>" every <ms>
// milliseconds from then on, "flood <n>" prints n lines at once ("flood <n>
// <ms> <batch>": in batches every ms milliseconds), and more below.
import java.io.BufferedReader;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.util.Properties;
import java.util.Random;

public class TestServer {
  private static final OutputStream out = System.out;
  private static volatile boolean ignoreStop;
  private static volatile String saveFile;
  private static volatile boolean saved;
  private static volatile boolean pingSilent;
  // Replaced whole when a player is kicked or banned: the ping reads it too.
  private static volatile String[] players = {};
  private static String motd = "A Minecraft Server";
  private static int maxPlayers = 20;
  private static String level = "world";
  private static long starts;
  private static long saves;
  private static volatile boolean savingOn = true;
  private static volatile boolean logPrefix;
  private static volatile String pauseLog;

  private static void notePause(String what) {
    if (pauseLog == null) return;
    try {
      Files.write(Paths.get(pauseLog), (what + " " + System.nanoTime() + "\n").getBytes(StandardCharsets.UTF_8),
          StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    } catch (IOException e) {
      line("pause log: " + e);
    }
  }

  private static synchronized void line(String text) {
    if (logPrefix) {
      text = String.format("[%tT] [Server thread/INFO]: %s", new java.util.Date(), text);
    }
    try {
      out.write((text + "\n").getBytes(StandardCharsets.UTF_8));
      out.flush();
    } catch (IOException e) {
      // Nobody reads our output any more; go on like a real server.
    }
  }

  // Bytes that differ from block to block, NULs and high bytes included.
  private static byte[] block(long seed, int n) {
    byte[] b = new byte[n];
    new Random(seed).nextBytes(b);
    return b;
  }

  private static void append(Path p, byte[] data) throws IOException {
    Files.createDirectories(p.getParent());
    Files.write(p, data, StandardOpenOption.CREATE, StandardOpenOption.APPEND);
  }

  private static void writeLevelDat(Path dir) throws IOException {
    Files.createDirectories(dir);
    String text = "level-name=" + level + "\nstarts=" + starts + "\nsaves=" + saves + "\n";
    Files.write(dir.resolve("level.dat"), text.getBytes(StandardCharsets.UTF_8));
  }

  private static Path[] worldDirs() {
    return new Path[] {Paths.get(level), Paths.get(level + "_nether"), Paths.get(level + "_the_end")};
  }

  private static final String[] regionDirs = {"region", "DIM-1/region", "DIM1/region"};

  // Start-up: reads the counters of an existing world, creates what is
  // missing and records the start.
  private static synchronized void loadWorld() throws IOException {
    Path main = Paths.get(level, "level.dat");
    if (Files.exists(main)) {
      Properties p = new Properties();
      try (var r = Files.newBufferedReader(main, StandardCharsets.UTF_8)) {
        p.load(r);
      }
      starts = Long.parseLong(p.getProperty("starts", "0").trim());
      saves = Long.parseLong(p.getProperty("saves", "0").trim());
    }
    starts++;
    Path[] dirs = worldDirs();
    for (int i = 0; i < dirs.length; i++) {
      writeLevelDat(dirs[i]);
      Path region = dirs[i].resolve(regionDirs[i]).resolve("r.0.0.mca");
      if (!Files.exists(region)) append(region, block(i, 8192));
    }
  }

  // A save: every dimension's region grows, the main one gains a region
  // file, and the counters go up.
  private static synchronized void saveWorld() {
    try {
      saves++;
      Path[] dirs = worldDirs();
      for (int i = 0; i < dirs.length; i++) {
        append(dirs[i].resolve(regionDirs[i]).resolve("r.0.0.mca"), block(saves * 10 + i, 4096));
        writeLevelDat(dirs[i]);
      }
      append(dirs[0].resolve("region").resolve("r." + saves + ".0.mca"), block(-saves, 1000));
    } catch (IOException | RuntimeException e) {
      line("world save failed: " + e);
    }
  }

  // Copies the world folders as they are into dir, replacing what it held.
  private static synchronized void snapshot(Path dir) throws IOException {
    if (Files.exists(dir)) {
      try (var paths = Files.walk(dir)) {
        for (Path p : (Iterable<Path>) paths.sorted(java.util.Comparator.reverseOrder())::iterator) Files.delete(p);
      }
    }
    for (Path world : worldDirs()) {
      if (!Files.exists(world)) continue;
      try (var paths = Files.walk(world)) {
        for (Path p : (Iterable<Path>) paths::iterator) {
          Path to = dir.resolve(p.toString());
          if (Files.isDirectory(p))
            Files.createDirectories(to);
          else
            Files.copy(p, to);
        }
      }
    }
  }

  private static void saveAll(String rest, String mode, long delay, String flushSnapshot)
      throws InterruptedException {
    line("Saving the game (this may take a moment!)");
    switch (mode) {
      case "fail":
        line("Unable to save the game (is there enough disk space?)");
        return;
      case "silent":
        return;
      case "exit":
        Runtime.getRuntime().halt(1);
        return;
      case "slow":
        Thread.sleep(delay);
        break;
      default:
        break;
    }
    synchronized (TestServer.class) {
      saveWorld();
      if (rest.trim().equals("flush") && flushSnapshot != null) {
        try {
          snapshot(Paths.get(flushSnapshot));
        } catch (IOException e) {
          line("snapshot failed: " + e);
        }
      }
      line("Saved the game");
    }
  }

  // A save of its own, as a real server's autosave: the regions change in
  // place (small blocks, so that a long test does not grow a large world).
  private static synchronized void autoSaveWorld() {
    try {
      saves++;
      Path[] dirs = worldDirs();
      for (int i = 0; i < dirs.length; i++) {
        append(dirs[i].resolve(regionDirs[i]).resolve("r.0.0.mca"), block(saves * 10 + i, 256));
        writeLevelDat(dirs[i]);
      }
    } catch (IOException | RuntimeException e) {
      line("world save failed: " + e);
    }
  }

  private static synchronized void save() {
    if (saved) return;
    saved = true;
    saveWorld();
    if (saveFile != null) {
      try {
        Files.write(Paths.get(saveFile), "saved\n".getBytes(StandardCharsets.UTF_8));
      } catch (IOException e) {
        line("save failed: " + e);
      }
    }
    line("Saved the game");
  }

  private static int readVarInt(InputStream in) throws IOException {
    int value = 0;
    for (int i = 0; i < 5; i++) {
      int b = in.read();
      if (b < 0) throw new IOException("end of stream");
      value |= (b & 0x7f) << (7 * i);
      if ((b & 0x80) == 0) return value;
    }
    throw new IOException("VarInt too long");
  }

  private static void writeVarInt(java.io.ByteArrayOutputStream out, int value) {
    do {
      int b = value & 0x7f;
      value >>>= 7;
      if (value != 0) b |= 0x80;
      out.write(b);
    } while (value != 0);
  }

  private static byte[] readPacket(InputStream in) throws IOException {
    int len = readVarInt(in);
    if (len <= 0 || len > 65536) throw new IOException("bad packet length");
    byte[] b = new byte[len];
    new DataInputStream(in).readFully(b);
    return b;
  }

  private static void sendPacket(OutputStream out, byte[] body) throws IOException {
    var framed = new java.io.ByteArrayOutputStream();
    writeVarInt(framed, body.length);
    framed.write(body);
    out.write(framed.toByteArray());
    out.flush();
  }

  private static String jsonString(String s) {
    StringBuilder sb = new StringBuilder("\"");
    for (char c : s.toCharArray()) {
      if (c == '"' || c == '\\') sb.append('\\').append(c);
      else if (c < 0x20) sb.append(String.format("\\u%04x", (int) c));
      else sb.append(c);
    }
    return sb.append('"').toString();
  }

  // One client: handshake, status request, answer; then the ping packet is echoed.
  private static void answerPing(Socket s) {
    try (s) {
      InputStream in = s.getInputStream();
      OutputStream o = s.getOutputStream();
      readPacket(in);  // handshake
      byte[] request = readPacket(in);
      if (request.length != 1 || request[0] != 0) return;
      if (pingSilent) {
        // Like a hung server: the connection stays open, nothing comes back.
        while (in.read() >= 0) {
        }
        return;
      }
      StringBuilder sample = new StringBuilder();
      for (int i = 0; i < players.length; i++) {
        if (i > 0) sample.append(',');
        sample.append("{\"name\":").append(jsonString(players[i]))
            .append(",\"id\":\"00000000-0000-0000-0000-").append(String.format("%012d", i)).append("\"}");
      }
      String json = "{\"version\":{\"name\":\"test " + gameVersion + "\",\"protocol\":769},"
          + "\"players\":{\"max\":" + maxPlayers + ",\"online\":" + players.length
          + ",\"sample\":[" + sample + "]},"
          + "\"description\":{\"text\":" + jsonString(motd) + "}}";
      byte[] text = json.getBytes(StandardCharsets.UTF_8);
      var body = new java.io.ByteArrayOutputStream();
      body.write(0);
      writeVarInt(body, text.length);
      body.write(text);
      sendPacket(o, body.toByteArray());
      byte[] ping = readPacket(in);
      sendPacket(o, ping);
    } catch (IOException e) {
      // The client went away; the next one is answered.
    }
  }

  private static void listenForPings(int port) {
    ServerSocket listener;
    try {
      listener = new ServerSocket(port, 16, InetAddress.getLoopbackAddress());
    } catch (IOException e) {
      line("**** FAILED TO BIND TO PORT! " + e);
      return;
    }
    line("Starting Minecraft server on 127.0.0.1:" + port);
    Thread t = new Thread(() -> {
      while (true) {
        try {
          Socket s = listener.accept();
          Thread c = new Thread(() -> answerPing(s));
          c.setDaemon(true);
          c.start();
        } catch (IOException e) {
          return;
        }
      }
    });
    t.setDaemon(true);
    t.start();
  }

  private static String gameVersion = "1.21.4";

  // The file name of the jar this class was loaded from; "" when unknown.
  private static String jarName() {
    try {
      return Paths.get(TestServer.class.getProtectionDomain().getCodeSource().getLocation().toURI())
          .getFileName().toString();
    } catch (Exception e) {
      return "";
    }
  }

  private static boolean listed(String list, String name) {
    return !name.isEmpty() && java.util.Arrays.asList(list.split(",")).contains(name);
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
    long autoSave = Long.parseLong(conf.getProperty("autoSaveMs", "0"));
    String saveMode = conf.getProperty("saveMode", "ok");
    long saveDelay = Long.parseLong(conf.getProperty("saveDelayMs", "0"));
    String flushSnapshot = conf.getProperty("flushSnapshot");
    logPrefix = Boolean.parseBoolean(conf.getProperty("logPrefix", "false"));
    pauseLog = conf.getProperty("pauseLog");
    int exitStatus = Integer.parseInt(conf.getProperty("exitStatus", "3"));
    pingSilent = Boolean.parseBoolean(conf.getProperty("pingSilent", "false"));
    String online = conf.getProperty("players", "");
    players = online.isEmpty() ? new String[0] : online.split(",");
    int port = 0;
    String commandLog = conf.getProperty("commandLog");

    Path propsPath = Paths.get("server.properties");
    if (Files.exists(propsPath)) {
      Properties props = new Properties();
      try (var r = Files.newBufferedReader(propsPath, StandardCharsets.UTF_8)) {
        props.load(r);
      } catch (IOException e) {
        line("server.properties: " + e);
      }
      String name = props.getProperty("level-name", "").trim();
      if (!name.isEmpty()) level = name;
      motd = props.getProperty("motd", motd);
      try {
        port = Integer.parseInt(props.getProperty("server-port", "0").trim());
        maxPlayers = Integer.parseInt(props.getProperty("max-players", "20").trim());
      } catch (NumberFormatException e) {
        line("server.properties: " + e);
      }
    }

    // SIGTERM: save like a real server's shutdown hook.
    Runtime.getRuntime().addShutdownHook(new Thread(TestServer::save));

    String jar = jarName();
    java.util.regex.Matcher named = java.util.regex.Pattern.compile("-(\\d+\\.\\d+(?:\\.\\d+)?)").matcher(jar);
    if (named.find()) gameVersion = named.group(1);
    boolean crash = listed(conf.getProperty("crashJars", ""), jar);
    boolean hang = listed(conf.getProperty("hangJars", ""), jar);

    line("Starting minecraft server version test");
    line("jvm: " + String.join(" ", ManagementFactory.getRuntimeMXBean().getInputArguments()));
    line("args: " + String.join(" ", args));
    line("cwd: " + Paths.get("").toAbsolutePath());
    try {
      loadWorld();
    } catch (IOException | RuntimeException e) {
      line("world load failed: " + e);
    }
    if (crash) {
      line("Exception in server tick loop");
      Runtime.getRuntime().halt(1);
    }
    if (port > 0 && !hang) listenForPings(port);
    if (!hang) line("Done (0.100s)! For help, type \"help\"");

    if (exitAfter > 0) {
      Thread t = new Thread(() -> {
        try {
          Thread.sleep(exitAfter);
        } catch (InterruptedException e) {
          return;
        }
        line("Exiting by itself");
        Runtime.getRuntime().halt(exitStatus);
      });
      t.setDaemon(true);
      t.start();
    }

    if (autoSave > 0) {
      // Like a real server's ticks: the world keeps changing on disk.
      Thread t = new Thread(() -> {
        for (;;) {
          try {
            Thread.sleep(autoSave);
          } catch (InterruptedException e) {
            return;
          }
          synchronized (TestServer.class) {
            if (savingOn) autoSaveWorld();
          }
        }
      });
      t.setDaemon(true);
      t.start();
    }

    BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
    String cmd;
    while ((cmd = in.readLine()) != null) {
      if (commandLog != null) {
        append(Paths.get(commandLog).toAbsolutePath(), (cmd + "\n").getBytes(StandardCharsets.UTF_8));
      }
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
        case "ping-off":
          pingSilent = true;
          line("Pings unanswered");
          break;
        case "ping-on":
          pingSilent = false;
          line("Pings answered");
          break;
        case "kill-self": {
          // Dies of the named signal, as a crash of the JVM would.
          long pid = ProcessHandle.current().pid();
          new ProcessBuilder("kill", "-" + rest.trim(), Long.toString(pid)).start().waitFor();
          Thread.sleep(60000);
          break;
        }
        case "ignore-stop":
          ignoreStop = true;
          line("Will ignore stop");
          break;
        case "pause-input": {
          // Stops reading the console until the named file exists.
          Path resume = Paths.get(rest.trim());
          line("Input paused");
          while (!Files.exists(resume)) Thread.sleep(20);
          line("Input resumed");
          break;
        }
        case "say":
          line("[Server] " + rest);
          break;
        case "chat": {
          // "chat <name> <text>": what a player's chat message prints.
          int space = rest.indexOf(' ');
          line("<" + rest.substring(0, Math.max(space, 0)) + "> " + rest.substring(space + 1));
          break;
        }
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
          String[] f = rest.trim().split(" ");
          int n = Integer.parseInt(f[0]);
          if (f.length == 3) {
            // "flood <n> <ms> <batch>": batches of lines every ms milliseconds,
            // each line padded to about 60 bytes, on a thread of its own.
            long every = Long.parseLong(f[1]);
            int batch = Integer.parseInt(f[2]);
            Thread t = new Thread(() -> {
              try {
                for (int i = 1; i <= n; ) {
                  StringBuilder sb = new StringBuilder();
                  for (int k = 0; k < batch && i <= n; k++, i++)
                    sb.append("flood ").append(i).append(" ..................................................\n");
                  synchronized (TestServer.class) {
                    out.write(sb.toString().getBytes(StandardCharsets.UTF_8));
                    out.flush();
                  }
                  Thread.sleep(every);
                }
                line("flood done");
              } catch (IOException | InterruptedException e) {
                // ends with the server
              }
            });
            t.setDaemon(true);
            t.start();
            break;
          }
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
        case "repeat": {
          // "repeat <ms> <text>": prints the text every ms milliseconds from now on.
          int cut = rest.indexOf(' ');
          long every = Long.parseLong(cut < 0 ? rest.trim() : rest.substring(0, cut));
          String text = cut < 0 ? "" : rest.substring(cut + 1);
          Thread t = new Thread(() -> {
            try {
              while (true) {
                line(text);
                Thread.sleep(every);
              }
            } catch (InterruptedException e) {
              // ends with the server
            }
          });
          t.setDaemon(true);
          t.start();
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
        case "save-all":
          saveAll(rest, saveMode, saveDelay, flushSnapshot);
          break;
        case "save-off":
          synchronized (TestServer.class) {
            line(savingOn ? "Automatic saving is now disabled" : "Saving is already turned off");
            savingOn = false;
            notePause("off");
          }
          break;
        case "save-on":
          synchronized (TestServer.class) {
            line(savingOn ? "Saving is already turned on" : "Automatic saving is now enabled");
            savingOn = true;
            notePause("on");
          }
          break;
        case "list": {
          // The players' names follow the colon and its space.
          String[] now = players;
          line("There are " + now.length + " of a max of " + maxPlayers + " players online: " + String.join(", ", now));
          break;
        }
        case "kick":
        case "ban": {
          String[] parts = rest.trim().split(" ", 2);
          String name = parts[0];
          boolean isOnline = java.util.Arrays.asList(players).contains(name);
          if (isOnline) players = java.util.Arrays.stream(players).filter(p -> !p.equals(name)).toArray(String[]::new);
          if (word.equals("kick") && !isOnline) {
            line("No player was found");
          } else {
            String reason = parts.length > 1 ? parts[1] : word.equals("kick") ? "Kicked by an operator" : "Banned by an operator.";
            line((word.equals("kick") ? "Kicked " : "Banned ") + name + ": " + reason);
          }
          break;
        }
        case "pardon":
          line("Unbanned " + rest.trim());
          break;
        case "op":
          line("Made " + rest.trim() + " a server operator");
          break;
        case "deop":
          line("Made " + rest.trim() + " no longer a server operator");
          break;
        case "whitelist":
          if (rest.startsWith("add ")) {
            line("Added " + rest.substring(4).trim() + " to the whitelist");
          } else if (rest.startsWith("remove ")) {
            line("Removed " + rest.substring(7).trim() + " from the whitelist");
          } else {
            line("Unknown or incomplete command, see below for error");
          }
          break;
        case "chatter": {
          long every = Long.parseLong(rest.trim());
          Thread t = new Thread(() -> {
            for (long n = 1; ; n++) {
              line("chatter " + n);
              try {
                Thread.sleep(every);
              } catch (InterruptedException e) {
                return;
              }
            }
          });
          t.setDaemon(true);
          t.start();
          break;
        }
        default:
          line("Unknown or incomplete command, see below for error");
      }
    }
    // Like a real server, the end of the console input does not stop it.
    while (true) Thread.sleep(60000);
  }
}
