using System;
using System.Linq;
using System.Text;
using Orvex;

namespace Orvex.Tests
{
    static class TexbridgeTests
    {
        static readonly byte[] Hello = Encoding.ASCII.GetBytes("hello world 123456!");
        static readonly byte[] HelloGbk = Hello.Concat(new byte[] { 0xC4, 0xE3, 0xBA, 0xC3, 0xCA, 0xC0, 0xBD, 0xE7 }).ToArray();

        public static void Register()
        {
            TestRunner.Add("texbridge", "RawStringBytesArriveFromTheSecondThread", () =>
            {
                var cases = new[]
                {
                    new { Mode = 0, Expected = Hello },
                    new { Mode = 1, Expected = HelloGbk },
                    new { Mode = 2, Expected = (byte[])null },
                    new { Mode = -1, Expected = (byte[])null },
                };
                foreach (var c in cases)
                {
                    int code;
                    var bytes = Texbridge.TestRawString(c.Mode, out code);
                    if (c.Expected == null)
                    {
                        Check.True(bytes == null, "mode " + c.Mode + " calls nothing back");
                        continue;
                    }
                    Check.Equal(0, code, "mode " + c.Mode + " code");
                    Check.Bytes(c.Expected, bytes, "mode " + c.Mode + " bytes");
                }
                Check.Equal(19, Hello.Length, "fixture");
                Check.Equal(27, HelloGbk.Length, "fixture");
            });

            TexbridgeHostTests.Register();
        }
    }
}
