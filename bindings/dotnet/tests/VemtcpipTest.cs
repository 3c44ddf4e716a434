// Tests of the .NET declarations against the built library on loopback, and
// of their record layouts against the C header.
//
//   mono VemtcpipTest.exe             the exchanges; ends "dotnet: N passed, M failed"
//   mono VemtcpipTest.exe --layout 4  the records laid out with 4-byte pointers, as C
//                                     static assertions for a compiler to check
//                                     against vemtcpip.h (8: this process's layout)
using System;
using System.Collections.Generic;
using System.Linq;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using Vemtcpip;

static class Layout
{
    public static readonly Type[] Records = { typeof(SOCKET_INFO), typeof(DATA_INFO), typeof(STATE_DATA) };

    // Fields in declaration order (sequential layout keeps it in memory).
    static IEnumerable<System.Reflection.FieldInfo> Fields(Type record)
    {
        return record.GetFields().OrderBy(f => (long)Marshal.OffsetOf(record, f.Name));
    }

    // Sequential layout with natural alignment, every IntPtr `pointerSize` wide.
    public static Dictionary<string, int> Compute(Type record, int pointerSize, out int size)
    {
        var offsets = new Dictionary<string, int>();
        int offset = 0, widest = 1;
        foreach (var field in Fields(record))
        {
            int width = field.FieldType == typeof(IntPtr) ? pointerSize : Marshal.SizeOf(field.FieldType);
            offset = (offset + width - 1) / width * width;
            offsets[field.Name] = offset;
            offset += width;
            widest = Math.Max(widest, width);
        }
        size = (offset + widest - 1) / widest * widest;
        return offsets;
    }

    public static Dictionary<string, int> OfThisProcess(Type record, out int size)
    {
        size = Marshal.SizeOf(record);
        return Fields(record).ToDictionary(f => f.Name, f => (int)Marshal.OffsetOf(record, f.Name));
    }

    // The C expression for a field: btUnused0 and btUnused4 are words of the header's btUnused[8].
    static string CField(Type record, string name)
    {
        if (name.StartsWith("btUnused") && name.Length > "btUnused".Length)
            return "offsetof(" + record.Name + ", btUnused) + " + name.Substring("btUnused".Length);
        return "offsetof(" + record.Name + ", " + name + ")";
    }

    public static string Assertions(int pointerSize)
    {
        var c = new StringBuilder("#include <stddef.h>\n#include \"vemtcpip.h\"\n");
        foreach (var record in Records)
        {
            int size;
            var offsets = pointerSize == IntPtr.Size ? OfThisProcess(record, out size)
                                                     : Compute(record, pointerSize, out size);
            c.AppendFormat("_Static_assert(sizeof({0}) == {1}, \"{0}\");\n", record.Name, size);
            foreach (var field in offsets)
                c.AppendFormat("_Static_assert({0} == {1}, \"{2}.{3}\");\n",
                               CField(record, field.Key), field.Value, record.Name, field.Key);
        }
        return c.ToString();
    }
}

// Collects reports from the library's threads; every wait is bounded.
sealed class Recorder
{
    readonly object gate = new object();
    public readonly List<Received> Receipts = new List<Received>();
    public readonly List<StateReport> States = new List<StateReport>();

    public void OnReceive(Received r) { lock (gate) { Receipts.Add(r); Monitor.PulseAll(gate); } }
    public int OnState(StateReport s) { lock (gate) { States.Add(s); Monitor.PulseAll(gate); } return 1; }

    public string Texts() { lock (gate) return string.Join(",", States.Select(s => s.Text)); }
    public string ReceivedText()
    {
        lock (gate) return string.Concat(Receipts.Select(r => Encoding.ASCII.GetString(r.Data)));
    }

    public bool Wait(Func<bool> condition, int ms = 5000)
    {
        var deadline = DateTime.UtcNow.AddMilliseconds(ms);
        lock (gate)
        {
            while (!condition())
            {
                var left = deadline - DateTime.UtcNow;
                if (left <= TimeSpan.Zero) return false;
                Monitor.Wait(gate, left);
            }
            return true;
        }
    }
}

// A scale on loopback: listens, or connects to a server endpoint; records what
// it gets and answers each block with Answer unless that is null, or with
// Drop "close" or "reset" ends the connection that way when a block comes.
sealed class Scale : IDisposable
{
    readonly TcpListener listener;
    readonly List<TcpClient> connections = new List<TcpClient>();
    readonly List<Thread> threads = new List<Thread>();
    readonly StringBuilder received = new StringBuilder();
    volatile bool stop;
    public volatile string Answer;
    public volatile string Drop;
    public int Port;

    public volatile string[] AnswerParts;  // sent 100 ms apart: an answer in several blocks

    public Scale(string answer = null, string address = "127.0.0.1")
    {
        Answer = answer;
        listener = new TcpListener(IPAddress.Parse(address), 0);
        listener.Start();
        Port = ((IPEndPoint)listener.LocalEndpoint).Port;
        Start(AcceptLoop);
    }

    public Scale(int serverPort, string from, string to = "127.0.0.1")
    {
        var client = new TcpClient(new IPEndPoint(IPAddress.Parse(from), 0));
        client.Connect(IPAddress.Parse(to), serverPort);
        Port = ((IPEndPoint)client.Client.LocalEndPoint).Port;
        lock (connections) connections.Add(client);
        Start(() => Serve(client));
    }

    void Start(ThreadStart body)
    {
        var thread = new Thread(body) { IsBackground = true };
        threads.Add(thread);
        thread.Start();
    }

    void AcceptLoop()
    {
        while (!stop)
        {
            if (!listener.Pending()) { Thread.Sleep(10); continue; }
            var connection = listener.AcceptTcpClient();
            lock (connections) { connections.Add(connection); Monitor.PulseAll(connections); }
            var thread = new Thread(() => Serve(connection)) { IsBackground = true };
            lock (threads) threads.Add(thread);
            thread.Start();
        }
    }

    void Serve(TcpClient connection)
    {
        var stream = connection.GetStream();
        var buffer = new byte[65536];
        while (!stop)
        {
            if (!connection.Client.Poll(50000, SelectMode.SelectRead)) continue;
            int n;
            try { n = stream.Read(buffer, 0, buffer.Length); } catch (Exception) { return; }
            if (n <= 0) return;
            lock (received) { received.Append(Encoding.ASCII.GetString(buffer, 0, n)); Monitor.PulseAll(received); }
            var drop = Drop;
            if (drop != null) { End(connection, drop == "reset"); return; }
            var answer = Answer;
            if (answer != null) stream.Write(Encoding.ASCII.GetBytes(answer), 0, answer.Length);
            var parts = AnswerParts;
            if (parts != null)
                for (int i = 0; i < parts.Length; i++)
                {
                    if (i > 0) Thread.Sleep(100);
                    stream.Write(Encoding.ASCII.GetBytes(parts[i]), 0, parts[i].Length);
                }
        }
    }

    static void End(TcpClient connection, bool reset)
    {
        // An abortive close (a reset) on the socket itself: closing the client's
        // stream would shut the connection down in order first.
        if (reset) { connection.Client.LingerState = new LingerOption(true, 0); connection.Client.Close(); return; }
        connection.Client.Shutdown(SocketShutdown.Both);
        connection.Close();
    }

    public string Received() { lock (received) return received.ToString(); }

    public bool WaitReceived(int length, int ms = 5000)
    {
        var deadline = DateTime.UtcNow.AddMilliseconds(ms);
        lock (received)
            while (received.Length < length)
            {
                var left = deadline - DateTime.UtcNow;
                if (left <= TimeSpan.Zero) return false;
                Monitor.Wait(received, left);
            }
        return true;
    }

    // Sends on the connection accepted last, once `count` have come.
    public bool Send(string text, int count = 1)
    {
        var deadline = DateTime.UtcNow.AddSeconds(5);
        TcpClient last;
        lock (connections)
        {
            while (connections.Count < count)
            {
                var left = deadline - DateTime.UtcNow;
                if (left <= TimeSpan.Zero) return false;
                Monitor.Wait(connections, left);
            }
            last = connections[connections.Count - 1];
        }
        last.GetStream().Write(Encoding.ASCII.GetBytes(text), 0, text.Length);
        return true;
    }

    public void Dispose()
    {
        stop = true;
        lock (threads) foreach (var t in threads.ToArray()) t.Join(2000);
        if (listener != null) listener.Stop();
        lock (connections) foreach (var c in connections) c.Close();
    }
}

static class Program
{
    static int passed, failed;
    static readonly List<string> failures = new List<string>();

    static void Check(bool condition, string what)
    {
        if (!condition) failures.Add(what);
    }

    static void Run(string name, Action test)
    {
        failures.Clear();
        try { test(); } catch (Exception e) { failures.Add("threw " + e); }
        if (Native.GetSocketCount() != 0) failures.Add("left endpoints registered");
        if (failures.Count == 0) { passed++; Console.WriteLine("ok   " + name); }
        else { failed++; Console.WriteLine("FAIL " + name + "\n     " + string.Join("\n     ", failures)); }
    }

    static int FreePort(string address = "127.0.0.1")
    {
        var l = new TcpListener(IPAddress.Parse(address), 0);
        l.Start();
        int port = ((IPEndPoint)l.LocalEndpoint).Port;
        l.Stop();
        return port;
    }

    static byte[] Ascii(string s) { return Encoding.ASCII.GetBytes(s); }

    static void ClientExchange()
    {
        var host = new Recorder();
        using (var scale = new Scale("ST,+001.250kg\r\n"))
        using (var client = new Endpoint("127.0.0.1", (ushort)scale.Port, Vem.CommClient, host.OnReceive, host.OnState))
        {
            Check(client.Connect() == 1 && client.Connected, "connects");
            Check(client.Send(Ascii("W\r\n")) == 3, "sends 3 bytes");
            Check(host.Wait(() => host.ReceivedText() == "ST,+001.250kg\r\n"), "the answer: " + host.ReceivedText());
            Check(scale.Received() == "W\r\n", "the scale got: " + scale.Received());
            Check(host.Texts() == "OnConnect,SendData", "states: " + host.Texts());
            var r = host.Receipts[0];
            Check(r.CommType == Vem.CommClient && r.Address == "127.0.0.1" && r.Param == Vem.DefaultRecvParam,
                  "receive report fields");
            Check(client.Disconnect() == Vem.WaitEnded && !client.Connected, "disconnects");
            Check(client.Send(Ascii("W")) == 0, "no send while disconnected");
        }
    }

    static void RetryOver()
    {
        var host = new Recorder();
        using (var scale = new Scale())
        using (var client = new Endpoint("127.0.0.1", (ushort)scale.Port, Vem.CommClient, null, host.OnState,
                                         timeOutMs: 200, retryCount: 1))
        {
            client.Connect();
            client.Send(Ascii("WEIGH"));
            Check(host.Wait(() => host.States.Any(s => s.Code == Vem.StateRetryOver)), "Retry Over comes");
            Thread.Sleep(500);  // acknowledged: it must not come again
            Check(host.Texts() == "OnConnect,SendData,Retry,Retry Over", "states: " + host.Texts());
            Check(scale.WaitReceived(10) && scale.Received() == "WEIGHWEIGH", "sent twice: " + scale.Received());
        }
    }

    static void ServerReceives()
    {
        var host = new Recorder();
        int port = FreePort();
        using (var server = new Endpoint("127.0.0.1", (ushort)port, Vem.CommServer, host.OnReceive, host.OnState))
        {
            Check(server.Connect() == 1, "listens");
            using (var scale = new Scale(port, "127.0.0.7"))
            {
                Check(host.Wait(() => host.States.Any(s => s.Code == Vem.StateAccepted)), "accepted");
                Check(host.States.Last().Text == "127.0.0.7:" + scale.Port, "accepted: " + host.States.Last().Text);
                scale.Send("PLU,0042\r\n");
                Check(host.Wait(() => host.ReceivedText() == "PLU,0042\r\n"), "received: " + host.ReceivedText());
                var r = host.Receipts[0];
                Check(r.CommType == Vem.CommPeer && r.Address == "127.0.0.7", "peer report fields");
                Check(server.Send(Ascii("OK\r\n"), to: "127.0.0.7") == 4, "answers the scale");
                Check(scale.WaitReceived(4) && scale.Received() == "OK\r\n", "the scale got: " + scale.Received());
            }
        }
    }

    // Registers an endpoint whose callback nothing but the Endpoint class refers to.
    static Endpoint OpenAndForget(int port, Recorder host)
    {
        var client = new Endpoint("127.0.0.1", (ushort)port, Vem.CommClient, r => host.OnReceive(r),
                                  s => host.OnState(s), userText: "till 3, aisle 7");
        client.Connect();
        return null;
    }

    static void KeptAlive()
    {
        var host = new Recorder();
        using (var scale = new Scale())
        {
            OpenAndForget(scale.Port, host);
            GC.Collect();
            GC.WaitForPendingFinalizers();
            GC.Collect();
            Check(scale.Send("still heard", 2), "the client connected (after the probe's connection)");
            Check(host.Wait(() => host.ReceivedText() == "still heard"), "callback after GC: " + host.ReceivedText());
            var info = new SOCKET_INFO { btCommType = Vem.CommClient };
            var address = Marshal.AllocHGlobal(64);
            var text = Marshal.AllocHGlobal(64);
            info.szIP = address;
            info.szUserText = text;
            Native.GetSocketInfo("127.0.0.1", 0, ref info);
            Check(Marshal.PtrToStringAnsi(text) == "till 3, aisle 7", "user text kept: " + Marshal.PtrToStringAnsi(text));
            Marshal.FreeHGlobal(address);
            Marshal.FreeHGlobal(text);
            Endpoint.CloseAll();
        }
    }

    static string Block(int server, int thread, int i) { return (server == 0 ? "A" : "B") + thread + i.ToString("D4") + ";"; }

    // Both scales connect from one address: a send taken to the other server
    // would reach the other scale rather than fail.
    static void TwoServersFromTwoThreads()
    {
        const int sends = 2000;
        var servers = new List<Endpoint>();
        var scales = new List<Scale>();
        try
        {
            foreach (var address in new[] { "127.0.0.1", "127.0.0.2" })
            {
                var host = new Recorder();
                int port = FreePort(address);
                var server = new Endpoint(address, (ushort)port, Vem.CommServer, null, host.OnState);
                servers.Add(server);
                Check(server.Connect() == 1, address + " listens");
                scales.Add(new Scale(port, "127.0.0.7", address));
                Check(host.Wait(() => host.States.Any(s => s.Code == Vem.StateAccepted)), address + " accepted");
            }
            var failures = new List<string>();
            var start = new Barrier(2);  // both at once, for as long as they send
            // Each thread sends through both servers in turn, each in its own order.
            var threads = Enumerable.Range(0, 2).Select(t => new Thread(() =>
            {
                start.SignalAndWait();
                for (int i = 0; i < sends; i++)
                    for (int k = 0; k < 2; k++)
                    {
                        int n = (k + t) % 2;
                        var block = Ascii(Block(n, t, i));
                        int sent = servers[n].Send(block, to: "127.0.0.7");
                        if (sent != block.Length) { lock (failures) failures.Add(t + ": send " + i + " gave " + sent); return; }
                    }
            })).ToList();
            foreach (var t in threads) t.Start();
            foreach (var t in threads) Check(t.Join(60000), "the sends ended within 60 s");
            Check(failures.Count == 0, string.Join("; ", failures));
            for (int n = 0; n < 2; n++)
            {
                var expected = Enumerable.Range(0, 2).SelectMany(t => Enumerable.Range(0, sends).Select(i => Block(n, t, i)))
                                         .OrderBy(b => b, StringComparer.Ordinal).ToList();
                scales[n].WaitReceived(expected.Sum(b => b.Length), 30000);
                var got = scales[n].Received().Split(new[] { ';' }, StringSplitOptions.RemoveEmptyEntries)
                                   .Select(b => b + ";").OrderBy(b => b, StringComparer.Ordinal).ToList();
                Check(got.SequenceEqual(expected), "scale " + n + " got only its own server's blocks, each once");
            }
        }
        finally
        {
            foreach (var s in servers) s.Close();
            foreach (var s in scales) s.Dispose();
        }
    }

    static List<Client> ConnectedClients(List<Scale> scales, int count, int first = 1)
    {
        var made = new List<Client>();
        for (int n = first; n < first + count; n++)
        {
            var scale = new Scale(null, "127.0.0." + n);
            scales.Add(scale);
            var client = new Client("127.0.0." + n, (ushort)scale.Port);
            client.Connect();
            made.Add(client);
        }
        return made;
    }

    static void DisposingASetTakesAboutOneClose()
    {
        var scales = new List<Scale>();
        try
        {
            var one = ConnectedClients(scales, 1)[0];
            var watch = System.Diagnostics.Stopwatch.StartNew();
            one.Dispose();
            var alone = watch.Elapsed;
            var many = ConnectedClients(scales, 10);
            watch.Restart();
            EndpointBase.DisposeAll(many);
            var together = watch.Elapsed;
            Check(Native.GetSocketCount() == 0, "all closed");
            Check(together.TotalSeconds < 3 * alone.TotalSeconds,
                  "10 closed in " + together.TotalSeconds + " s, one in " + alone.TotalSeconds + " s");
            // A set that is not everything: closed side by side, the rest left as it was.
            var outsider = ConnectedClients(scales, 1)[0];
            var five = ConnectedClients(scales, 5, first: 2);
            watch.Restart();
            EndpointBase.DisposeAll(five);
            var sideBySide = watch.Elapsed;
            Check(Native.GetSocketCount() == 1 && outsider.Connected, "the one outside the set stays");
            Check(sideBySide.TotalSeconds < 3 * alone.TotalSeconds,
                  "5 closed in " + sideBySide.TotalSeconds + " s, one in " + alone.TotalSeconds + " s");
            outsider.Dispose();
        }
        finally { foreach (var s in scales) s.Dispose(); }
    }

    static void WholeAnswers()
    {
        var cases = new[]
        {
            Tuple.Create(new[] { "ST,+001", ".250kg\r\nNEXT" }, Whole.Terminator(Ascii("\r\n")), "ST,+001.250kg\r\n"),
            Tuple.Create(new[] { "0123456", "789ABCDEF" }, Whole.Bytes(15), "0123456789ABCDE"),
            Tuple.Create(new[] { "0123456", "789" }, Whole.QuietFor(TimeSpan.FromMilliseconds(400)), "0123456789"),
            Tuple.Create(new[] { "0123456", "789" }, Whole.FirstBlock(), "0123456"),
        };
        foreach (var c in cases)
            using (var scale = new Scale { AnswerParts = c.Item1 })
            using (var client = new Client("127.0.0.1", (ushort)scale.Port))
            {
                client.Connect();
                var answer = Encoding.ASCII.GetString(client.Ask(Ascii("W\r\n"), c.Item2, TimeSpan.FromSeconds(5)));
                Check(answer == c.Item3, string.Join("|", c.Item1) + " gave " + answer);
            }
        using (var scale = new Scale())
        using (var client = new Client("127.0.0.1", (ushort)scale.Port, timeOutMs: 100, retryCount: 1))
        {
            client.Connect();
            var watch = System.Diagnostics.Stopwatch.StartNew();
            try { client.Ask(Ascii("W"), null, TimeSpan.FromSeconds(10)); Check(false, "an answer from a silent scale"); }
            catch (NoAnswerException e) { Check(e.Message.Contains("Retry Over") && watch.Elapsed.TotalSeconds < 5, e.Message); }
        }
        using (var scale = new Scale())
        using (var client = new Client("127.0.0.1", (ushort)scale.Port))
        {
            client.Connect();
            var cancel = new CancellationTokenSource(200);
            try
            {
                client.AskAsync(Ascii("W"), null, TimeSpan.FromSeconds(10), cancel.Token).Wait();
                Check(false, "an answer from a silent scale");
            }
            catch (AggregateException e) { Check(e.InnerException is OperationCanceledException, "cancelled: " + e.InnerException); }
        }
    }

    static void FailuresAsSocketExceptions()
    {
        var scale = new Scale();
        using (var client = new Client("127.0.0.1", (ushort)scale.Port))
        {
            scale.Dispose();
            try { client.Connect(); Check(false, "connected to a closed port"); }
            catch (SocketException e)
            {
                // The library keeps errno after the failed call until the layer has read it.
                Check(e.SocketErrorCode == SocketError.ConnectionRefused, "refused: " + e.SocketErrorCode);
            }
            try { client.Send(Ascii("W")); Check(false, "sent while not connected"); }
            catch (SocketException e) { Check(e.SocketErrorCode == SocketError.NotConnected, "not connected: " + e.SocketErrorCode); }
        }
        var events = new Recorder();
        int port = FreePort();
        using (var server = new Server("127.0.0.1", (ushort)port))
        {
            server.DataReceived += events.OnReceive;
            server.StateReported += s => events.OnState(s);
            server.Connect();
            using (var peer = new Scale(port, "127.0.0.7"))
            {
                peer.Send("PLU\r\n");
                Check(events.Wait(() => events.ReceivedText() == "PLU\r\n"), "the event for the data");
                Check(events.Texts() == "OnListen,127.0.0.7:" + peer.Port, "the events for the reports: " + events.Texts());
                Check(server.Send(Ascii("OK"), "127.0.0.7") == 2 && peer.WaitReceived(2), "answers its scale");
            }
        }
    }

    static bool WaitUntil(Func<bool> condition, int ms)
    {
        var deadline = DateTime.UtcNow.AddMilliseconds(ms);
        while (!condition())
        {
            if (DateTime.UtcNow >= deadline) return false;
            Thread.Sleep(5);
        }
        return true;
    }

    // The scale's side ends the connection while an Ask waits: ConnectionClosed
    // comes once with the reason, at once and not after time-out x (retries + 1)
    // (20 s here), the Ask gives up as soon, and Reconnect works. The host's
    // own ends are not the scale's, StateReported sees what it always saw, and
    // the declarations' Endpoint, which does not opt in, reports nothing new.
    static void ScaleDrops()
    {
        const string answer = "ST,+001.250kg\r\n";
        foreach (var drop in new[] { Tuple.Create("close", ConnectionState.ScaleClosed),
                                     Tuple.Create("reset", ConnectionState.ReceiveFailed) })
        {
            var reasons = new List<ConnectionState>();
            var states = new Recorder();
            using (var scale = new Scale { Drop = drop.Item1 })
            {
                using (var client = new Client("127.0.0.1", (ushort)scale.Port, 5000, 3))
                {
                    client.ConnectionClosed += r => { lock (reasons) reasons.Add(r); };
                    client.StateReported += s => states.OnState(s);
                    client.Connect();
                    Check(client.State == ConnectionState.Receiving, drop.Item1 + ": receiving");
                    var watch = System.Diagnostics.Stopwatch.StartNew();
                    try { client.Ask(Ascii("W\r\n"), Whole.Terminator(Ascii("\r\n")), TimeSpan.FromSeconds(30)); Check(false, "an answer from a scale that dropped"); }
                    catch (NoAnswerException e) { Check(watch.Elapsed.TotalSeconds < 5, drop.Item1 + ": the ask gave up at once: " + e.Message); }
                    Check(WaitUntil(() => { lock (reasons) return reasons.Count > 0; }, 1000), drop.Item1 + ": ConnectionClosed within a second");
                    Check(client.State == drop.Item2 && client.Connected, drop.Item1 + ": state " + client.State + ", still Connected");
                    scale.Drop = null;
                    scale.Answer = answer;
                    client.Reconnect();
                    Check(client.State == ConnectionState.Receiving, drop.Item1 + ": receiving again");
                    var got = Encoding.ASCII.GetString(client.Ask(Ascii("W\r\n"), Whole.Terminator(Ascii("\r\n")), TimeSpan.FromSeconds(5)));
                    Check(got == answer, drop.Item1 + ": the answer after the reconnect: " + got);
                    Check(client.Disconnect() == Vem.WaitEnded && client.State == ConnectionState.None, drop.Item1 + ": disconnected");
                    client.Reconnect();
                }
                lock (reasons) Check(reasons.Count == 1 && reasons[0] == drop.Item2, drop.Item1 + ": one ConnectionClosed, " + string.Join(",", reasons));
                Check(states.Texts() == "OnConnect,SendData,OnConnect,SendData,OnConnect", drop.Item1 + ": states " + states.Texts());

                scale.Drop = drop.Item1;
                var plain = new Recorder();
                using (var endpoint = new Endpoint("127.0.0.1", (ushort)scale.Port, Vem.CommClient, plain.OnReceive, plain.OnState))
                {
                    Check(endpoint.Connect() == 1 && endpoint.Send(Ascii("W")) == 1, drop.Item1 + ": the declarations' endpoint sends");
                    Check(WaitUntil(() => Native.VemGetConnectionState("127.0.0.1", Vem.CommClient) == (int)drop.Item2, 2000),
                          drop.Item1 + ": the declarations' endpoint's scale dropped");
                    Check(endpoint.Disconnect() == Vem.WaitEnded, drop.Item1 + ": the declarations' endpoint disconnects");
                }
                Check(plain.Texts() == "OnConnect,SendData", drop.Item1 + ": not opted in, nothing new: " + plain.Texts());
            }
        }
    }

    // The example and the README's block, run as programs against a scale whose
    // answer comes in two blocks: each must print the whole of it.
    static void ProgramsPrintTheWholeAnswer()
    {
        var programs = new[] { Tuple.Create("Example.exe", true), Tuple.Create("ReadmeBlock.exe", false) };
        foreach (var program in programs)
            using (var scale = new Scale { AnswerParts = new[] { "ST,+001", ".250kg\r\n" } })
            {
                var start = new System.Diagnostics.ProcessStartInfo(
                    System.Diagnostics.Process.GetCurrentProcess().MainModule.FileName,
                    program.Item1 + (program.Item2 ? " 127.0.0.1 " + scale.Port : ""))
                    { UseShellExecute = false, RedirectStandardOutput = true, RedirectStandardError = true };
                start.EnvironmentVariables["VEMTCPIP_README_PORT"] = scale.Port.ToString();
                using (var run = System.Diagnostics.Process.Start(start))
                {
                    var output = run.StandardOutput.ReadToEndAsync();
                    var errors = run.StandardError.ReadToEndAsync();
                    bool ended = run.WaitForExit(30000);
                    if (!ended) run.Kill();
                    Check(ended && run.ExitCode == 0, program.Item1 + " ended well: " + errors.Result);
                    Check(output.Result.Contains("ST,+001.250kg") && output.Result.Contains("OnConnect"),
                          program.Item1 + " printed: " + output.Result);
                }
            }
    }

    static void LayoutOfThisProcess()
    {
        Check(IntPtr.Size == 8, "a 64-bit process");
        foreach (var record in Layout.Records)
        {
            int computed, actual;
            var mine = Layout.Compute(record, IntPtr.Size, out computed);
            var runtime = Layout.OfThisProcess(record, out actual);
            // The 32-bit layout is computed; the computation must agree with the runtime where both exist.
            Check(computed == actual && mine.All(f => runtime[f.Key] == f.Value), record.Name + ": computed = runtime");
        }
        Check(Marshal.SizeOf(typeof(SOCKET_INFO)) == 96 && Marshal.SizeOf(typeof(DATA_INFO)) == 64 &&
              Marshal.SizeOf(typeof(STATE_DATA)) == 16, "64-bit sizes 96, 64, 16");
        int s72, s48, s8;
        Layout.Compute(typeof(SOCKET_INFO), 4, out s72);
        Layout.Compute(typeof(DATA_INFO), 4, out s48);
        Layout.Compute(typeof(STATE_DATA), 4, out s8);
        Check(s72 == 72 && s48 == 48 && s8 == 8, "32-bit sizes 72, 48, 8");
    }

    static int Main(string[] args)
    {
        if (args.Length == 2 && args[0] == "--layout")
        {
            Console.Write(Layout.Assertions(int.Parse(args[1])));
            return 0;
        }
        Run("layout of this process", LayoutOfThisProcess);
        Run("client exchange", ClientExchange);
        Run("retry over", RetryOver);
        Run("server receives from a connecting scale", ServerReceives);
        Run("callbacks kept alive", KeptAlive);
        Run("two servers sending from two threads", TwoServersFromTwoThreads);
        Run("disposing a set takes about one close", DisposingASetTakesAboutOneClose);
        Run("whole answers", WholeAnswers);
        Run("failures as socket exceptions; events", FailuresAsSocketExceptions);
        Run("the moment a scale drops; reconnect", ScaleDrops);
        Run("the example and the README's block print the whole answer", ProgramsPrintTheWholeAnswer);
        Console.WriteLine("dotnet: {0} passed, {1} failed", passed, failed);
        return failed == 0 ? 0 : 1;
    }
}
