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
//   exitAfterMs=N       exit by itself (status 3) after N ms
//   autoSaveMs=N        save the world on its own every N ms while saving is on
//   saveMode=MODE       how "save-all" ends: ok (default), slow (after
//                       saveDelayMs), fail ("Unable to save the game ..."),
//                       silent (never answers), exit (the server dies)
//   saveDelayMs=N       the pause of a slow save
//   flushSnapshot=DIR   after each "save-all flush", a copy of the world
//                       folders as saved is left in DIR (replaced each time)
//   pauseLog=FILE       "off <ns>" and "on <ns>" (monotonic time) appended at
//                       every save-off and save-on, for the benchmarks
//   logPrefix=true      lines carry the log prefix of a real server
//                       ("[12:00:00] [Server thread/INFO]: ")
import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.lang.management.ManagementFactory;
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
    }

    // SIGTERM: save like a real server's shutdown hook.
    Runtime.getRuntime().addShutdownHook(new Thread(TestServer::save));

    line("Starting minecraft server version test");
    line("jvm: " + String.join(" ", ManagementFactory.getRuntimeMXBean().getInputArguments()));
    line("args: " + String.join(" ", args));
    line("cwd: " + Paths.get("").toAbsolutePath());
    try {
      loadWorld();
    } catch (IOException | RuntimeException e) {
      line("world load failed: " + e);
    }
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
