#!/usr/bin/perl
# make-geoip-db.pl: writes a small MaxMind DB file with the format's own
# writer (Debian's libmaxmind-db-writer-perl), for the tests, the benchmark
# and the demo.
#
#   perl tools/make-geoip-db.pl LAYOUT.json OUT.mmdb [LAYOUT2.json OUT2.mmdb ...]
#   perl tools/make-geoip-db.pl -demo OUT.mmdb
#   perl tools/make-geoip-db.pl -damaged LAYOUT.json OUT.mmdb
#
# LAYOUT.json describes the database:
#   {"type": "GeoLite2-City",        database_type in the metadata
#    "ip_version": 6,                4 or 6 (default 6)
#    "build_epoch": 1793664000,      optional; default: now
#    "networks": [["203.0.113.0/24", {record}], ...]}
# Records are written as given; keys named latitude or longitude are stored as
# doubles, geoname_id and accuracy_radius as 32-bit integers, maps as maps,
# everything else as text. IPv4 networks of an IPv6 database are placed in
# its IPv4 part (::a.b.c.d), as MaxMind's files do; the IPv4-mapped range
# (::ffff:0:0/96) is left empty, so a reader must look those addresses up as
# IPv4 itself.
#
# -damaged writes LAYOUT's database with every byte of its data section (the
# records) overwritten, its search tree and description kept: a file that
# opens and describes itself well but whose records cannot be read.
#
# -demo writes the database `make run` shows: every network the demo
# generator (tools/stormtap-loggen.cpp, kV4First, kV6Prefix and its crawler
# blocks) draws addresses from, each placed in a real city.
use strict;
use warnings;

use JSON::PP;
use MaxMind::DB::Writer::Tree;

my %fixed_types = (
    latitude        => 'double',
    longitude       => 'double',
    geoname_id      => 'uint32',
    accuracy_radius => 'uint32',
);

# The demo generator's IPv4 /8 blocks, its IPv6 /32 prefixes and its crawler
# blocks, each with a city: [network, country code, country, city, lat, lon].
my @demo = (
    [ '2.0.0.0/8',     'FR', 'France',         'Paris',          48.8566,  2.3522 ],
    [ '5.0.0.0/8',     'DE', 'Germany',        'Berlin',         52.5200,  13.4050 ],
    [ '23.0.0.0/8',    'US', 'United States',  'Chicago',        41.8781,  -87.6298 ],
    [ '31.0.0.0/8',    'NL', 'Netherlands',    'Amsterdam',      52.3676,  4.9041 ],
    [ '37.0.0.0/8',    'IT', 'Italy',          'Milan',          45.4642,  9.1900 ],
    [ '41.0.0.0/8',    'ZA', 'South Africa',   'Johannesburg',   -26.2041, 28.0473 ],
    [ '45.0.0.0/8',    'US', 'United States',  'Dallas',         32.7767,  -96.7970 ],
    [ '46.0.0.0/8',    'SE', 'Sweden',         'Stockholm',      59.3293,  18.0686 ],
    [ '51.0.0.0/8',    'GB', 'United Kingdom', 'London',         51.5074,  -0.1278 ],
    [ '62.0.0.0/8',    'AT', 'Austria',        'Vienna',         48.2082,  16.3738 ],
    [ '66.0.0.0/8',    'CA', 'Canada',         'Toronto',        43.6532,  -79.3832 ],
    [ '77.0.0.0/8',    'TR', 'Turkey',         'Istanbul',       41.0082,  28.9784 ],
    [ '78.0.0.0/8',    'PL', 'Poland',         'Warsaw',         52.2297,  21.0122 ],
    [ '79.0.0.0/8',    'ES', 'Spain',          'Madrid',         40.4168,  -3.7038 ],
    [ '80.0.0.0/8',    'ES', 'Spain',          'Barcelona',      41.3874,  2.1686 ],
    [ '81.0.0.0/8',    'PT', 'Portugal',       'Lisbon',         38.7223,  -9.1393 ],
    [ '82.0.0.0/8',    'IE', 'Ireland',        'Dublin',         53.3498,  -6.2603 ],
    [ '83.0.0.0/8',    'CH', 'Switzerland',    'Zurich',         47.3769,  8.5417 ],
    [ '84.0.0.0/8',    'BE', 'Belgium',        'Brussels',       50.8503,  4.3517 ],
    [ '85.0.0.0/8',    'DK', 'Denmark',        'Copenhagen',     55.6761,  12.5683 ],
    [ '86.0.0.0/8',    'GB', 'United Kingdom', 'Manchester',     53.4808,  -2.2426 ],
    [ '88.0.0.0/8',    'FR', 'France',         'Lyon',           45.7640,  4.8357 ],
    [ '89.0.0.0/8',    'RU', 'Russia',         'Moscow',         55.7558,  37.6173 ],
    [ '90.0.0.0/8',    'FR', 'France',         'Marseille',      43.2965,  5.3698 ],
    [ '91.0.0.0/8',    'UA', 'Ukraine',        'Kyiv',           50.4501,  30.5234 ],
    [ '93.0.0.0/8',    'GR', 'Greece',         'Athens',         37.9838,  23.7275 ],
    [ '94.0.0.0/8',    'FI', 'Finland',        'Helsinki',       60.1699,  24.9384 ],
    [ '95.0.0.0/8',    'RO', 'Romania',        'Bucharest',      44.4268,  26.1025 ],
    [ '104.0.0.0/8',   'US', 'United States',  'San Francisco',  37.7749,  -122.4194 ],
    [ '109.0.0.0/8',   'CZ', 'Czechia',        'Prague',         50.0755,  14.4378 ],
    [ '112.0.0.0/8',   'KR', 'South Korea',    'Seoul',          37.5665,  126.9780 ],
    [ '117.0.0.0/8',   'IN', 'India',          'Delhi',          28.7041,  77.1025 ],
    [ '121.0.0.0/8',   'JP', 'Japan',          'Osaka',          34.6937,  135.5023 ],
    [ '136.0.0.0/8',   'US', 'United States',  'Atlanta',        33.7490,  -84.3880 ],
    [ '141.0.0.0/8',   'DE', 'Germany',        'Munich',         48.1351,  11.5820 ],
    [ '151.0.0.0/8',   'IT', 'Italy',          'Rome',           41.9028,  12.4964 ],
    [ '152.0.0.0/8',   'CL', 'Chile',          'Santiago',       -33.4489, -70.6693 ],
    [ '157.0.0.0/8',   'US', 'United States',  'Boston',         42.3601,  -71.0589 ],
    [ '162.0.0.0/8',   'US', 'United States',  'Denver',         39.7392,  -104.9903 ],
    [ '176.0.0.0/8',   'NO', 'Norway',         'Oslo',           59.9139,  10.7522 ],
    [ '177.0.0.0/8',   'BR', 'Brazil',         'Rio de Janeiro', -22.9068, -43.1729 ],
    [ '178.0.0.0/8',   'HU', 'Hungary',        'Budapest',       47.4979,  19.0402 ],
    [ '181.0.0.0/8',   'CO', 'Colombia',       'Bogota',         4.7110,   -74.0721 ],
    [ '185.0.0.0/8',   'IL', 'Israel',         'Tel Aviv',       32.0853,  34.7818 ],
    [ '186.0.0.0/8',   'AR', 'Argentina',      'Buenos Aires',   -34.6037, -58.3816 ],
    [ '187.0.0.0/8',   'MX', 'Mexico',         'Mexico City',    19.4326,  -99.1332 ],
    [ '188.0.0.0/8',   'SA', 'Saudi Arabia',   'Riyadh',         24.7136,  46.6753 ],
    [ '189.0.0.0/8',   'MX', 'Mexico',         'Guadalajara',    20.6597,  -103.3496 ],
    [ '190.0.0.0/8',   'PE', 'Peru',           'Lima',           -12.0464, -77.0428 ],
    [ '193.0.0.0/8',   'NL', 'Netherlands',    'Rotterdam',      51.9244,  4.4777 ],
    [ '195.0.0.0/8',   'DE', 'Germany',        'Hamburg',        53.5511,  9.9937 ],
    [ '197.0.0.0/8',   'NG', 'Nigeria',        'Lagos',          6.5244,   3.3792 ],
    [ '200.0.0.0/8',   'BR', 'Brazil',         'Sao Paulo',      -23.5505, -46.6333 ],
    [ '201.0.0.0/8',   'BR', 'Brazil',         'Brasilia',       -15.7939, -47.8828 ],
    [ '212.0.0.0/8',   'EG', 'Egypt',          'Cairo',          30.0444,  31.2357 ],
    [ '213.0.0.0/8',   'MA', 'Morocco',        'Casablanca',     33.5731,  -7.5898 ],
    [ '217.0.0.0/8',   'IS', 'Iceland',        'Reykjavik',      64.1466,  -21.9426 ],
    [ '220.0.0.0/8',   'AU', 'Australia',      'Sydney',         -33.8688, 151.2093 ],
    [ '66.249.64.0/20', 'US', 'United States', 'Mountain View',  37.3861,  -122.0839 ],
    [ '157.55.39.0/24', 'US', 'United States', 'Redmond',        47.6740,  -122.1215 ],
    [ '2a01:cb00::/32', 'FR', 'France',         'Paris',         48.8566,  2.3522 ],
    [ '2a02:8108::/32', 'DE', 'Germany',        'Cologne',       50.9375,  6.9603 ],
    [ '2003:e2::/32',   'DE', 'Germany',        'Frankfurt',     50.1109,  8.6821 ],
    [ '2600:1700::/32', 'US', 'United States',  'Houston',       29.7604,  -95.3698 ],
    [ '2601:184::/32',  'US', 'United States',  'Philadelphia',  39.9526,  -75.1652 ],
    [ '2607:fb90::/32', 'US', 'United States',  'Seattle',       47.6062,  -122.3321 ],
    [ '2804:14c::/32',  'BR', 'Brazil',         'Curitiba',      -25.4284, -49.2733 ],
    [ '2409:40c0::/32', 'IN', 'India',          'Mumbai',        19.0760,  72.8777 ],
    [ '2a00:23c5::/32', 'GB', 'United Kingdom', 'Birmingham',    52.4862,  -1.8904 ],
    [ '240e:3b0::/32',  'CN', 'China',          'Shanghai',      31.2304,  121.4737 ],
    [ '2a02:a210::/32', 'NL', 'Netherlands',    'Utrecht',       52.0907,  5.1214 ],
    [ '2605:a601::/32', 'US', 'United States',  'Kansas City',   39.0997,  -94.5786 ],
);

sub demo_layout {
    my @networks;
    for my $d (@demo) {
        my ( $net, $cc, $country, $city, $lat, $lon ) = @$d;
        push @networks, [
            $net,
            {
                country  => { iso_code => $cc, names => { en => $country } },
                city     => { names => { en => $city } },
                location => { latitude => $lat, longitude => $lon },
            }
        ];
    }
    return { type => 'stormtap-demo-City', ip_version => 6, networks => \@networks };
}

# The type of every key the records use, from their values.
sub key_types {
    my ( $value, $types ) = @_;
    if ( ref $value eq 'HASH' ) {
        for my $k ( keys %$value ) {
            my $v = $value->{$k};
            my $t = $fixed_types{$k} // ( ref $v eq 'HASH' ? 'map' : 'utf8_string' );
            die "key $k has two types\n" if exists $types->{$k} && $types->{$k} ne $t;
            $types->{$k} = $t;
            key_types( $v, $types );
        }
    }
    return $types;
}

sub write_db {
    my ( $in, $out, $damaged ) = @_;
    my $layout;
    if ( $in eq '-demo' ) {
        $layout = demo_layout();
    } else {
        open my $fh, '<:raw', $in or die "$in: $!\n";
        local $/;
        $layout = JSON::PP->new->utf8->decode(<$fh>);
    }
    my %types;
    key_types( $_->[1], \%types ) for @{ $layout->{networks} };

    my $tree = MaxMind::DB::Writer::Tree->new(
        ip_version               => $layout->{ip_version} // 6,
        record_size              => 28,
        database_type            => $layout->{type} // 'stormtap-test',
        languages                => ['en'],
        description              => { en => 'stormtap test database' },
        map_key_type_callback    => sub { $types{ $_[0] } },
        remove_reserved_networks => 0,
    );
    $tree->_set_build_epoch( $layout->{build_epoch} ) if defined $layout->{build_epoch};
    $tree->insert_network( $_->[0], $_->[1] ) for @{ $layout->{networks} };

    my $bytes = '';
    open my $mem, '>:raw', \$bytes or die "$!\n";
    $tree->write_tree($mem);
    close $mem;
    if ($damaged) {
        # The data section lies between the tree (and its 16 zero bytes) and
        # the description's marker.
        my $start = $tree->node_count * $tree->record_size * 2 / 8 + 16;
        my $end   = rindex $bytes, "\xAB\xCD\xEFMaxMind.com";
        die "$out: no data section\n" unless $end > $start;
        substr( $bytes, $start, $end - $start ) = "\xFF" x ( $end - $start );
    }
    open my $fh, '>:raw', $out or die "$out: $!\n";
    print {$fh} $bytes;
    close $fh or die "$out: $!\n";
}

my $usage = "usage: make-geoip-db.pl [-damaged] LAYOUT.json|-demo OUT.mmdb ...\n";
die $usage unless @ARGV;
while (@ARGV) {
    my $damaged = $ARGV[0] eq '-damaged' ? shift @ARGV : '';
    die $usage unless @ARGV >= 2;
    write_db( ( splice @ARGV, 0, 2 ), $damaged );
}
