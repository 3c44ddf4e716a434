// Asks a scale for its weight and prints the answer:
//   mono Example.exe 127.0.0.1 4001        (Windows: Example.exe, a 32-bit build)
// with a scale there, e.g. `vemtcp scale 127.0.0.1:4001 --answer 'ST,+001.250kg\r\n'`.
using System;
using System.Text;
using Vemtcpip;

static class Example
{
    static int Main(string[] args)
    {
        string address = args.Length > 0 ? args[0] : "127.0.0.1";
        ushort port = args.Length > 1 ? ushort.Parse(args[1]) : (ushort)4001;
        try
        {
            using (var scale = new Client(address, port, timeOutMs: 1000, retryCount: 3))
            {
                // Reports come on the library's threads.
                scale.StateReported += s => Console.WriteLine("state: " + s.Text);
                scale.Connect();
                var answer = scale.Ask(Encoding.ASCII.GetBytes("W\r\n"), Whole.Terminator(Encoding.ASCII.GetBytes("\r\n")),
                                       TimeSpan.FromSeconds(5));
                Console.WriteLine("answer: " + Encoding.ASCII.GetString(answer));
                return 0;
            }
        }
        catch (NoAnswerException e)  // "Retry Over" or five seconds came first
        {
            Console.Error.WriteLine(e.Message);
            return 1;
        }
        catch (Exception e) when (e is InvalidOperationException || e is System.Net.Sockets.SocketException)
        {
            Console.Error.WriteLine(e.Message);  // the scale did not accept the probe, or the connection
            return 3;
        }
    }
}
